#include "ZKUtil/Util.h"

#include <limits>

namespace Util {

unsigned long ConvertSizeToLong(std::size_t size) {
  constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
  if constexpr (sizeof(std::size_t) > sizeof(unsigned long)) {
    if (size > kMax) return kMax;
  }
  return static_cast<unsigned long>(size);
}

// The build gives the project's version (zkutil/CMakeLists.txt).
unsigned long RuntimeVersion() {
  return ZKUTIL_VERSION_MAJOR * 10000UL + ZKUTIL_VERSION_MINOR * 100UL +
         ZKUTIL_VERSION_PATCH;
}

const char* RuntimeVersionText() { return ZKUTIL_VERSION_TEXT; }

}  // namespace Util
