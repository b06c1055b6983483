/// @file
/// QORV::RuntimeVersion: the version of the libraries that the process has
/// loaded, where QORVMail/Version.h gives the one it was built against:
///
/// @code
/// if (QORV::RuntimeVersion() / 10000 != QORVMAIL_VERSION_MAJOR) {
///   std::fprintf(stderr, "built for QORVMail %d, running with %s\n",
///                QORVMAIL_VERSION_MAJOR, QORV::RuntimeVersionText());
/// }
/// @endcode
///
/// QORVMail exports the clerks, the registry key and the marker function,
/// and nothing else, so the question goes to ZKUtil (Util::RuntimeVersion),
/// which is built from the same tree at the same version and ships with it
/// in one package (libqorvmail1 on Debian, the .zip on Windows): the
/// version that ZKUtil gives is that of the QORVMail beside it. A program
/// that uses QORVMail links ZKUtil already.
///
/// Header only: nothing here adds to QORVMail's exported surface. Raises
/// no exception. Thread safety: call from any thread.
#ifndef QORVMAIL_RUNTIMEVERSION_H_
#define QORVMAIL_RUNTIMEVERSION_H_

#include "ZKUtil/Util.h"

namespace QORV {

/// The loaded libraries' version as one number, counted as
/// QORVMAIL_VERSION is: major * 10000 + minor * 100 + patch.
inline unsigned long RuntimeVersion() { return Util::RuntimeVersion(); }

/// The same as text, "MAJOR.MINOR.PATCH", valid while the libraries are
/// loaded.
inline const char* RuntimeVersionText() { return Util::RuntimeVersionText(); }

}  // namespace QORV

#endif  // QORVMAIL_RUNTIMEVERSION_H_
