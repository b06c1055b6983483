/*
 * Writes bytes as lowercase hex, the high four bits of each byte first, so the byte 0x4f comes out
 * as "4f".
 */
#include "Text.h"

namespace QORV::Tools {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string Hex(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace QORV::Tools
