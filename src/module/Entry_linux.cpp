// Linux: no loader notifications reach a shared library, so its load-time
// initialisation does the start-up work once. Nothing runs at unload.
#include "module/Platform.h"

namespace {

__attribute__((constructor)) void StartAtLoad() {
  QORV::Platform::TakeCodePage();
}

}  // namespace
