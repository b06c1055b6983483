// The version of QORVMail, for code that builds against more than one.
// CMakeLists.txt takes the project's version from these three lines, so
// they are the one place where it is set.
//
// Macros only: nothing here runs, on any thread.
#ifndef QORVMAIL_VERSION_H_
#define QORVMAIL_VERSION_H_

#define QORVMAIL_VERSION_MAJOR 1
#define QORVMAIL_VERSION_MINOR 0
#define QORVMAIL_VERSION_PATCH 0

// One number that grows with every release: major * 10000 + minor * 100 +
// patch (1.0.0 is 10000), for `#if QORVMAIL_VERSION >= 10100`.
#define QORVMAIL_VERSION                                           \
  (QORVMAIL_VERSION_MAJOR * 10000 + QORVMAIL_VERSION_MINOR * 100 + \
   QORVMAIL_VERSION_PATCH)

#endif  // QORVMAIL_VERSION_H_
