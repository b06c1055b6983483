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

}  // namespace Util
