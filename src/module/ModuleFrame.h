// The module frame: what the loader's notifications do, and the once-only
// start of the module's language runtime.
//
// The loader calls the module's entry routine (ModuleEntry on Windows, the
// load-time initialiser on Linux), which hands the notification to
// ModuleNotification. Only the first process attach starts anything; thread
// notifications go to the runtime's own entry; process detach runs nothing,
// so the runtime is never shut down and blocks that callers still hold stay
// valid.
//
// Thread safety: none. The loader delivers one notification at a time.
#ifndef QORVMAIL_MODULE_MODULEFRAME_H_
#define QORVMAIL_MODULE_MODULEFRAME_H_

namespace QORV::Frame {

// The loader's notifications, with the values that Windows gives them.
enum Notification : unsigned long {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

// Set by the first process attach, also when the runtime failed to start;
// never cleared. The module's only global of its own: plain data, no
// constructor. Tests reset it.
extern bool moduleStarted;

// What the entry routine does with notification `reason`:
//   process detach  nothing; 1
//   process attach  StartModuleOnce(handle)
//   anything else   RuntimeEntry with the arguments unchanged; 1
int ModuleNotification(void* handle, unsigned long reason,
                       void* reserved) noexcept;

// Starts the module once: on the first call, starts the runtime through
// RuntimeEntry with `handle` (the module's own base when null) and returns
// 1 when it started, 0 when it did not. Every later call returns 1 and
// does nothing.
int StartModuleOnce(void* handle) noexcept;

// The module's notification hook, which the runtime's own entry calls for
// every notification once it has done its part. Does nothing; returns 1.
int NotificationHook(void* handle, unsigned long reason,
                     void* reserved) noexcept;

// The language runtime's own entry: on process attach it starts the
// runtime and calls NotificationHook, giving 1 when the runtime started and
// 0 when it did not. Entry_<platform>.cpp defines it for the shipped
// library; the frame's tests link a recording stand-in.
int RuntimeEntry(void* handle, unsigned long reason, void* reserved) noexcept;

// Platform part (ModuleFrame_<platform>.cpp).
// The start of the memory allocation that holds the module's code; null if
// the platform cannot tell.
void* OwnAllocationBase() noexcept;
// Keeps the module mapped until the process ends, whatever the loader is
// later asked to unload.
void PinModule() noexcept;

}  // namespace QORV::Frame

#endif  // QORVMAIL_MODULE_MODULEFRAME_H_
