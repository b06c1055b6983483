// Byte-level helpers of the frames between processes.
//
// Fixed-length numbers are encoded least-significant byte first, whatever
// the host. The Encode/Decode helpers do no bounds check; Cursor does, and
// is what readers of received bytes use.
#ifndef ZKUTIL_SRC_WIRECODING_H_
#define ZKUTIL_SRC_WIRECODING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ZKIPC::Wire {

inline void EncodeFixed16(unsigned char* dst, std::uint16_t value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
}

inline void EncodeFixed32(unsigned char* dst, std::uint32_t value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
  dst[2] = static_cast<unsigned char>(value >> 16);
  dst[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint16_t DecodeFixed16(const unsigned char* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

inline std::uint32_t DecodeFixed32(const unsigned char* src) {
  return static_cast<std::uint32_t>(src[0]) |
         (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) |
         (static_cast<std::uint32_t>(src[3]) << 24);
}

// A read cursor over received bytes. It never steps past the end: a read
// that does not fit fails, and every read after it fails too.
class Cursor {
 public:
  Cursor(const unsigned char* data, std::size_t size)
      : data_(data), size_(size) {}

  bool ReadU8(std::uint8_t& value) {
    if (!Take(1)) return false;
    value = data_[at_ - 1];
    return true;
  }
  bool ReadU16(std::uint16_t& value) {
    if (!Take(2)) return false;
    value = DecodeFixed16(data_ + at_ - 2);
    return true;
  }
  bool ReadU32(std::uint32_t& value) {
    if (!Take(4)) return false;
    value = DecodeFixed32(data_ + at_ - 4);
    return true;
  }
  // Points `bytes` at the next `length` bytes (into the cursor's data).
  bool ReadBytes(std::size_t length, const unsigned char*& bytes) {
    if (!Take(length)) return false;
    bytes = data_ + at_ - length;
    return true;
  }

  bool ok() const { return ok_; }
  std::size_t consumed() const { return at_; }

 private:
  // Written as a subtraction, so that nothing wraps on a 32-bit target.
  bool Take(std::size_t length) {
    if (!ok_ || length > size_ - at_) {
      ok_ = false;
      return false;
    }
    at_ += length;
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace ZKIPC::Wire

#endif  // ZKUTIL_SRC_WIRECODING_H_
