/// @file
/// ZKExcludeDLL: the library's marker function, exported under its plain,
/// undecorated name on every platform.
///
/// Thread safety: it touches no state; call it from any thread.
#ifndef QORVMAIL_ZKEXCLUDEDLL_H_
#define QORVMAIL_ZKEXCLUDEDLL_H_

#include "QORVMail/Export.h"

/// Returns 1; does nothing else.
extern "C" QORVMAIL_API int ZKExcludeDLL();

#endif  // QORVMAIL_ZKEXCLUDEDLL_H_
