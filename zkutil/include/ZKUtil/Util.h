/// @file
/// Small helpers of the utility library.
///
/// Thread safety: pure functions; call them from any thread.
#ifndef ZKUTIL_UTIL_H_
#define ZKUTIL_UTIL_H_

#include <cstddef>

#include "ZKUtil/Export.h"

namespace Util {

/// Converts a byte count to the `unsigned long` that message sizes use
/// (32 bits on Windows, 64 on Linux x86_64). A count that does not fit is
/// clamped to the largest value, never wrapped.
ZKUTIL_API unsigned long ConvertSizeToLong(std::size_t size);

}  // namespace Util

#endif  // ZKUTIL_UTIL_H_
