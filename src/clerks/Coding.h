// Byte-level helpers for the block formats.
//
// Fixed-length numbers are encoded least-significant byte first, whatever
// the host. EncodeFixed32 and DecodeFixed32 do no bounds check: writers
// write into blocks of the size they computed, and readers check received
// blocks through BlockView (BlockView.h).
#ifndef QORVMAIL_CLERKS_CODING_H_
#define QORVMAIL_CLERKS_CODING_H_

#include <cstddef>
#include <cstdint>

namespace QORV::Wire {

inline void EncodeFixed32(unsigned char* dst, std::uint32_t value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
  dst[2] = static_cast<unsigned char>(value >> 16);
  dst[3] = static_cast<unsigned char>(value >> 24);
}

inline void EncodeFixed64(unsigned char* dst, std::uint64_t value) {
  EncodeFixed32(dst, static_cast<std::uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint32_t DecodeFixed32(const unsigned char* src) {
  return static_cast<std::uint32_t>(src[0]) |
         (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) |
         (static_cast<std::uint32_t>(src[3]) << 24);
}

// True when `length` bytes from `offset` lie inside `size` bytes. Written as
// a subtraction so that nothing wraps on a 32-bit target.
constexpr bool RangeInside(std::size_t size, std::size_t offset,
                           std::size_t length) {
  return offset <= size && length <= size - offset;
}

// Every block size must fit the 32-bit size field of the wire.
inline constexpr std::uint64_t kMaxBlockSize = 0xFFFFFFFFu;

// Both block kinds end in seven bytes that nothing reads. The writers zero
// them, so no stale heap bytes leave the process.
inline constexpr std::size_t kSlackSize = 7;

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_CODING_H_
