#include "module/ModuleFrame.h"

#include "platform/Platform.h"

namespace QORV::Frame {

bool moduleStarted;

int ModuleNotification(void* handle, unsigned long reason,
                       void* reserved) noexcept {
  switch (reason) {
    case kProcessDetach:
      // Nothing of the module's own, and no runtime shutdown: callers may
      // still hold blocks from the module's heap.
      return 1;
    case kProcessAttach:
      return StartModuleOnce(handle);
    default:
      // Thread attach and detach feed the runtime's per-thread data; any
      // other value is the runtime's to judge. The loader ignores the
      // result of all of them.
      RuntimeEntry(handle, reason, reserved);
      return 1;
  }
}

int StartModuleOnce(void* handle) noexcept {
  if (moduleStarted) return 1;
  if (handle == nullptr) handle = OwnAllocationBase();
  // Process detach never reaches the runtime, so it would never release
  // what its start hands to others (the unwinder keeps our unwind tables):
  // the module stays mapped until the process ends.
  PinModule();
  const int started = RuntimeEntry(handle, kProcessAttach, nullptr);
  if (started != 0) Platform::TakeCodePage();
  // Set whatever the outcome: a start that failed is not tried again.
  moduleStarted = true;
  return started;
}

int NotificationHook(void*, unsigned long, void*) noexcept { return 1; }

}  // namespace QORV::Frame
