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

/// The version of the ZKUtil library that the process has loaded, as one
/// number: major * 10000 + minor * 100 + patch (1.0.0 is 10000), for a
/// program that checks at run time what it was built against
/// (QORVMAIL_VERSION in QORVMail/Version.h counts the same way). ZKUtil
/// is built with QORVMail, at its version.
ZKUTIL_API unsigned long RuntimeVersion();

/// The same as text, "MAJOR.MINOR.PATCH" ("1.0.0"): a string of the
/// library's own, valid while it is loaded.
ZKUTIL_API const char* RuntimeVersionText();

}  // namespace Util

#endif  // ZKUTIL_UTIL_H_
