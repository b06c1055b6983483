// Helpers shared by the fuzz targets: a check that ends the run as a
// finding, and reads that make every byte a record points at visible to
// AddressSanitizer.
#ifndef QORVMAIL_FUZZ_FUZZSUPPORT_H_
#define QORVMAIL_FUZZ_FUZZSUPPORT_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace QORV::Fuzz {

// Standard error as it was at start. scripts/fuzz.sh silences the targets'
// own standard error (-close_fd_mask=2: the library writes its debug text
// there), which would swallow a failed check's message too.
inline const int reportFd = ::dup(STDERR_FILENO);

}  // namespace QORV::Fuzz

// A broken property is a finding like any sanitizer report: say which and
// abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      dprintf(QORV::Fuzz::reportFd, "%s:%d: check failed: %s\n", __FILE__, \
              __LINE__, #cond);                                            \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

namespace QORV::Fuzz {

inline volatile unsigned char sink;

// Reads `length` bytes at `p` one by one.
inline void TouchBytes(const void* p, std::size_t length) {
  const auto* bytes = static_cast<const volatile unsigned char*>(p);
  unsigned char x = 0;
  for (std::size_t i = 0; i < length; ++i)
    x = static_cast<unsigned char>(x ^ bytes[i]);
  sink = x;
}

// Reads a string up to and including its terminator, with no bound: a
// string that is not terminated inside its block runs off its end, which
// AddressSanitizer reports. Returns its length.
inline std::size_t TouchString(const char* text) {
  const volatile char* p = text;
  std::size_t length = 0;
  while (p[length] != '\0') ++length;
  sink = static_cast<unsigned char>(p[length]);
  return length;
}

// True when the `length` bytes at `p` lie inside the `size` bytes at
// `block`. Compares addresses as integers, so that it is defined for any
// pointer.
inline bool Inside(const void* p, std::size_t length, const void* block,
                   std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  return at >= start && at - start <= size && length <= size - (at - start);
}

}  // namespace QORV::Fuzz

#endif  // QORVMAIL_FUZZ_FUZZSUPPORT_H_
