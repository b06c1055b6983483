// A program that ends while threads of it may still be starting, as every
// GoogleTest program does whose last test started GoogleTest's watcher
// thread (at a thread's first SCOPED_TRACE, failure or skip). Eight of
// them make a crash at exit more than ten times likelier than one does.
// exit_loop.sh runs the program many times at once: each run must exit 0.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

DWORD WINAPI Idle(LPVOID) {
  Sleep(INFINITE);
  return 0;
}

TEST(SettledExitTest, EndsWhileThreadsStart) {
  for (int i = 0; i < 8; ++i) {
    const HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    CloseHandle(thread);
  }
}

}  // namespace
