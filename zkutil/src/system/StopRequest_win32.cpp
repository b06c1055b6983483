#include <windows.h>

#include "ZKUtil/StopRequest.h"

namespace Util {

namespace {

// The console's handlers are the process's, hence one object at a time and
// its state here. The events are made once and kept for the process's
// life, so that a handler running on the system's thread never waits on a
// handle that the destructor closed.
SRWLOCK lock = SRWLOCK_INIT;
bool active = false;
HANDLE requested = nullptr;  // auto-reset: each Wait takes one request
HANDLE ended = nullptr;      // manual-reset: set when the object goes
DWORD requestKind = 0;

// Called by the system on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD kind) {
  AcquireSRWLockExclusive(&lock);
  const bool taken = active;
  if (taken) {
    requestKind = kind;
    SetEvent(requested);
  }
  ReleaseSRWLockExclusive(&lock);
  // Not ours any more: the next handler, or the system's default, ends the
  // process.
  if (!taken) return FALSE;
  // The system ends the process as soon as the handler of these returns:
  // hold it until the program has done what follows its Wait.
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT ||
      kind == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(ended, INFINITE);
  }
  return TRUE;
}

const char* NameOf(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_LOGOFF_EVENT:
      return "logoff";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
    default:
      return "the console closing";
  }
}

const char* Taken(DWORD waited) {
  if (waited != WAIT_OBJECT_0) return nullptr;
  AcquireSRWLockExclusive(&lock);
  const DWORD kind = requestKind;
  ReleaseSRWLockExclusive(&lock);
  return NameOf(kind);
}

}  // namespace

StopRequest::StopRequest() {
  AcquireSRWLockExclusive(&lock);
  if (requested == nullptr) {
    requested = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ResetEvent(requested);
  ResetEvent(ended);
  active = true;
  ReleaseSRWLockExclusive(&lock);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequest::~StopRequest() {
  // Lets a handler that holds a closing console's process return first.
  SetEvent(ended);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  AcquireSRWLockExclusive(&lock);
  active = false;
  ReleaseSRWLockExclusive(&lock);
}

const char* StopRequest::Wait() {
  return Taken(WaitForSingleObject(requested, INFINITE));
}

const char* StopRequest::WaitFor(std::uint32_t milliseconds) {
  // INFINITE is the one DWORD that WaitForSingleObject does not bound.
  const DWORD bounded = milliseconds == INFINITE ? INFINITE - 1 : milliseconds;
  return Taken(WaitForSingleObject(requested, bounded));
}

}  // namespace Util
