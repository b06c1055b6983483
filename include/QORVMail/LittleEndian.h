/// @file
/// The 32-bit little-endian helpers of the block formats and the
/// registration reply: one pair, which the library's writers and readers
/// and the header-only reply helpers (SymSrcRegReply.h) share.
///
/// Fixed-length numbers travel least-significant byte first, whatever the
/// host. Neither helper checks bounds: callers write into, or read from,
/// bytes whose size they checked first.
///
/// Header only: nothing here is part of the library's exported surface.
#ifndef QORVMAIL_LITTLEENDIAN_H_
#define QORVMAIL_LITTLEENDIAN_H_

#include <cstdint>

// Two namespaces, not QORV::Detail: the public headers compile as C++11.
namespace QORV {  // NOLINT(modernize-concat-nested-namespaces)
namespace Detail {

/// Writes `value` into the four bytes at `dst`, least-significant first.
inline void EncodeFixed32(unsigned char* dst, std::uint32_t value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
  dst[2] = static_cast<unsigned char>(value >> 16);
  dst[3] = static_cast<unsigned char>(value >> 24);
}

/// The 32-bit value in the four bytes at `src`, least-significant first.
inline std::uint32_t DecodeFixed32(const unsigned char* src) {
  return static_cast<std::uint32_t>(src[0]) |
         (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) |
         (static_cast<std::uint32_t>(src[3]) << 24);
}

}  // namespace Detail
}  // namespace QORV

#endif  // QORVMAIL_LITTLEENDIAN_H_
