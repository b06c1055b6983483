// Windows: ModuleEntry is the DLL's entry point (the linker is told so), in
// place of the C runtime's DllMainCRTStartup, so that only the first process
// attach starts the runtime and process detach runs nothing. The runtime's
// entry is still what starts the runtime and feeds it thread notifications;
// it calls DllMain, the module's notification hook.
#include <windows.h>

#include "module/ModuleFrame.h"

// mingw-w64's DLL entry (dllcrt2.o): starts the C runtime on process
// attach, releases per-thread data on thread detach, and calls DllMain.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE handle, DWORD reason,
                                         LPVOID reserved);

extern "C" BOOL WINAPI ModuleEntry(HINSTANCE handle, DWORD reason,
                                   LPVOID reserved) {
  return QORV::Frame::ModuleNotification(handle, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE handle, DWORD reason,
                               LPVOID reserved) {
  return QORV::Frame::NotificationHook(handle, reason, reserved);
}

namespace QORV::Frame {

int RuntimeEntry(void* handle, unsigned long reason, void* reserved) noexcept {
  return DllMainCRTStartup(handle, reason, reserved);
}

}  // namespace QORV::Frame
