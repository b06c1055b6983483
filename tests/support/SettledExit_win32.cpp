// Linked into every program of the win32 build that links GoogleTest: at
// exit, waits until each thread of the process has got through its start.
//
// GoogleTest starts a watcher thread for each thread that first uses a
// SCOPED_TRACE or reports a failure or a skip, and never waits for it; the
// test often ends moments later. Wine 8 ends a process by sending SIGQUIT
// to each of its other threads, and a thread still in its start has not yet
// stored the %gs that wine's signal handler loads: the handler faults on a
// null %gs and the whole process dies of SIGSEGV (status 139) after the run
// has passed, about one run in a hundred under load. A thread is past that
// point once the loader has given it its thread attach, which this
// program's TLS callback counts.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>

namespace {

volatile LONG threadsAttached = 0;
volatile LONG threadsDetached = 0;

void NTAPI CountThreads(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&threadsAttached);
  if (reason == DLL_THREAD_DETACH) InterlockedIncrement(&threadsDetached);
}

// The loader calls the callbacks in the .CRT$XL* sections, which the
// runtime's TLS directory spans, for every thread start and end.
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK qorvCountThreads = CountThreads;

// Threads of this process other than the calling one; -1 if unknown.
LONG OtherThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  LONG count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self)
      ++count;
  }
  CloseHandle(snapshot);
  return count;
}

void WaitForThreadsToStart() {
  // Bounded, so that a thread that never gets an attach cannot hang a run.
  for (int tries = 0; tries < 5000; ++tries) {
    const LONG others = OtherThreads();
    if (others < 0 || others <= threadsAttached - threadsDetached) return;
    Sleep(1);
  }
}

// After main has returned, before the process ends.
const int registered = std::atexit(WaitForThreadsToStart);

}  // namespace
