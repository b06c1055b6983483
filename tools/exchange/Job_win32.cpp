#include <windows.h>

#include "Job.h"

namespace QORV::Job {

namespace {

// Set by the console's handler thread, waited for by the main thread.
HANDLE stopEvent = nullptr;
volatile LONG stopKind = 0;

BOOL WINAPI OnConsoleEvent(DWORD kind) {
  InterlockedExchange(&stopKind, static_cast<LONG>(kind) + 1);
  SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

unsigned long ProcessId() { return GetCurrentProcessId(); }

StopRequest::StopRequest() {
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequest::~StopRequest() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  CloseHandle(stopEvent);
}

const char* StopRequest::Wait() {
  WaitForSingleObject(stopEvent, INFINITE);
  switch (stopKind - 1) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    default:
      return "the console closing";
  }
}

}  // namespace QORV::Job
