// Byte strings for tests: building blocks by hand, and messages over them.
#ifndef QORVMAIL_TESTS_BYTES_H_
#define QORVMAIL_TESTS_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `v` as four bytes, least significant first.
inline Bytes Le32(std::uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// `block` with the four bytes at `at` replaced by `value`, least
// significant first.
inline Bytes WithFixed32(Bytes block, std::size_t at, std::uint32_t value) {
  const Bytes le = Le32(value);
  std::copy(le.begin(), le.end(),
            block.begin() + static_cast<std::ptrdiff_t>(at));
  return block;
}

// The bytes of a message's block.
inline Bytes BlockBytes(const ZKIPC::BlockMsg& msg) {
  const auto* p = static_cast<const unsigned char*>(msg.data);
  return p == nullptr ? Bytes() : Bytes(p, p + msg.size);
}

// A message whose payload is `bytes` (not owned).
inline ZKIPC::BlockMsg MessageOver(Bytes& bytes) {
  ZKIPC::BlockMsg msg;
  msg.data = bytes.empty() ? nullptr : bytes.data();
  msg.size = static_cast<unsigned long>(bytes.size());
  return msg;
}

// Offset of `p` inside the block of `msg`.
inline std::ptrdiff_t OffsetIn(const ZKIPC::BlockMsg& msg, const void* p) {
  return static_cast<const unsigned char*>(p) -
         static_cast<const unsigned char*>(msg.data);
}

// A message over a heap copy of the first `length` bytes of `bytes`, exactly
// that long, so that AddressSanitizer sees any read past its end.
class ExactPrefix {
 public:
  ExactPrefix(const Bytes& bytes, std::size_t length)
      : copy_(static_cast<unsigned char*>(
            std::malloc(length == 0 ? 1 : length))) {
    std::copy(bytes.begin(),
              bytes.begin() + static_cast<std::ptrdiff_t>(length), copy_);
    msg.data = copy_;
    msg.size = static_cast<unsigned long>(length);
  }
  ~ExactPrefix() { std::free(copy_); }
  ExactPrefix(const ExactPrefix&) = delete;
  ExactPrefix& operator=(const ExactPrefix&) = delete;

  ZKIPC::BlockMsg msg;

 private:
  unsigned char* copy_;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_BYTES_H_
