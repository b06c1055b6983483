// Windows: takes the code page when the process attaches.
#include <windows.h>

#include "module/Platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) QORV::Platform::TakeCodePage();
  return TRUE;
}
