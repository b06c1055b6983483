// Linux: no loader notifications reach a shared library, so its load-time
// initialisation does the process-attach work once. Nothing of the module's
// own runs at unload or at exit.
#include "module/ModuleFrame.h"

namespace QORV::Frame {

// The C runtime is up before any initialiser of the library runs: starting
// the module leaves only the notification hook to call.
int RuntimeEntry(void* handle, unsigned long reason, void* reserved) noexcept {
  return NotificationHook(handle, reason, reserved);
}

}  // namespace QORV::Frame

namespace {

__attribute__((constructor)) void StartAtLoad() {
  QORV::Frame::StartModuleOnce(nullptr);
}

}  // namespace
