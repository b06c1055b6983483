/// @file
/// The version of QORVMail, for code that builds against more than one.
/// CMakeLists.txt takes the project's version from these three lines, so
/// they are the one place where it is set.
///
/// Macros only: nothing here runs, on any thread. The version of the
/// libraries loaded at run time: QORV::RuntimeVersion, in
/// QORVMail/RuntimeVersion.h.
#ifndef QORVMAIL_VERSION_H_
#define QORVMAIL_VERSION_H_

/// The major version: a new one breaks the interface or the exports.
#define QORVMAIL_VERSION_MAJOR 1
/// The minor version: additions that keep what was there.
#define QORVMAIL_VERSION_MINOR 0
/// The patch version: fixes only.
#define QORVMAIL_VERSION_PATCH 0

/// One number that grows with every release: major * 10000 + minor * 100 +
/// patch (1.0.0 is 10000), for `#if QORVMAIL_VERSION >= 10100`.
#define QORVMAIL_VERSION                                           \
  (QORVMAIL_VERSION_MAJOR * 10000 + QORVMAIL_VERSION_MINOR * 100 + \
   QORVMAIL_VERSION_PATCH)

#endif  // QORVMAIL_VERSION_H_
