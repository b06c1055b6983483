/*
 * Defines one function with C linkage that always returns 1.
 */
#include "QORVMail/ZKExcludeDLL.h"

extern "C" int ZKExcludeDLL() { return 1; }
