// Byte-level helpers for the block formats.
//
// Fixed-length numbers are encoded least-significant byte first, whatever
// the host. The Encode and Decode helpers do no bounds check: writers
// write into blocks of the size they computed, and readers check received
// blocks through BlockView (BlockView.h).
#ifndef QORVMAIL_CLERKS_CODING_H_
#define QORVMAIL_CLERKS_CODING_H_

#include <cstddef>
#include <cstdint>

#include "QORVMail/LittleEndian.h"

namespace QORV::Wire {

// The 32-bit pair is the one the public reply header uses too.
using QORV::Detail::DecodeFixed32;
using QORV::Detail::EncodeFixed32;

// One store on a little-endian host, the compiler's own (no checked memcpy:
// like every helper here it writes where its writer computed). Two stores
// of four bytes make a reader of all eight wait until both are written: the
// C runtime's free reads the eight at offset 8 of the block it releases.
inline void EncodeFixed64(unsigned char* dst, std::uint64_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  __builtin_memcpy(dst, &value, sizeof value);
#else
  EncodeFixed32(dst, static_cast<std::uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<std::uint32_t>(value >> 32));
#endif
}

inline std::uint64_t DecodeFixed64(const unsigned char* src) {
  return DecodeFixed32(src) |
         (static_cast<std::uint64_t>(DecodeFixed32(src + 4)) << 32);
}

// Eight one-byte fields as one value, the first in the lowest byte, and
// back. Where the fields stand side by side in memory, as the records' do,
// the compiler moves the eight in one load and one store.
constexpr std::uint64_t Pack8(unsigned char b0, unsigned char b1,
                              unsigned char b2, unsigned char b3,
                              unsigned char b4, unsigned char b5,
                              unsigned char b6, unsigned char b7) {
  return std::uint64_t{b0} | (std::uint64_t{b1} << 8) |
         (std::uint64_t{b2} << 16) | (std::uint64_t{b3} << 24) |
         (std::uint64_t{b4} << 32) | (std::uint64_t{b5} << 40) |
         (std::uint64_t{b6} << 48) | (std::uint64_t{b7} << 56);
}

inline void Unpack8(std::uint64_t value, unsigned char& b0, unsigned char& b1,
                    unsigned char& b2, unsigned char& b3, unsigned char& b4,
                    unsigned char& b5, unsigned char& b6, unsigned char& b7) {
  b0 = static_cast<unsigned char>(value);
  b1 = static_cast<unsigned char>(value >> 8);
  b2 = static_cast<unsigned char>(value >> 16);
  b3 = static_cast<unsigned char>(value >> 24);
  b4 = static_cast<unsigned char>(value >> 32);
  b5 = static_cast<unsigned char>(value >> 40);
  b6 = static_cast<unsigned char>(value >> 48);
  b7 = static_cast<unsigned char>(value >> 56);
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
