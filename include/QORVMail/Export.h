/// @file
/// QORVMAIL_API marks the library's exported surface; everything else is
/// hidden. The library's own sources define QORVMAIL_BUILDING; code that
/// links the library's objects directly (its unit tests) defines
/// QORVMAIL_STATIC. Macros only: nothing here runs, on any thread.
#ifndef QORVMAIL_EXPORT_H_
#define QORVMAIL_EXPORT_H_

/// @def QORVMAIL_API
/// Marks what the library exports: `__declspec(dllexport)` while the DLL
/// is built, `__declspec(dllimport)` for its users, default visibility on
/// ELF targets, nothing where the objects are linked directly.
#if defined(QORVMAIL_STATIC)
#define QORVMAIL_API
#elif defined(_WIN32)
#if defined(QORVMAIL_BUILDING)
#define QORVMAIL_API __declspec(dllexport)
#else
#define QORVMAIL_API __declspec(dllimport)
#endif
#else
#define QORVMAIL_API __attribute__((visibility("default")))
#endif

/// @def QORVMAIL_ELF_TYPE
/// Goes on a class whose members are exported one by one: on ELF targets
/// it makes the class's virtual table and type information visible too,
/// which the compiler emits only beside the class's key function and which
/// applications need to copy the class or derive from it. The DLL exports
/// neither.
#if defined(QORVMAIL_STATIC) || defined(_WIN32)
#define QORVMAIL_ELF_TYPE
#else
#define QORVMAIL_ELF_TYPE __attribute__((visibility("default")))
#endif

#endif  // QORVMAIL_EXPORT_H_
