/// @file
/// ZKUTIL_API marks what the stand-in utility library exports. Applications
/// and QORVMail import it; only the library's own sources define
/// ZKUTIL_BUILDING. Macros only: nothing here runs, on any thread.
#ifndef ZKUTIL_EXPORT_H_
#define ZKUTIL_EXPORT_H_

/// @def ZKUTIL_API
/// Marks what ZKUtil exports: `__declspec(dllexport)` while the DLL is
/// built, `__declspec(dllimport)` for its users, default visibility on ELF
/// targets.
#if defined(_WIN32)
#if defined(ZKUTIL_BUILDING)
#define ZKUTIL_API __declspec(dllexport)
#else
#define ZKUTIL_API __declspec(dllimport)
#endif
#else
#define ZKUTIL_API __attribute__((visibility("default")))
#endif

#endif  // ZKUTIL_EXPORT_H_
