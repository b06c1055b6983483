#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "ZKUtil/StopRequest.h"

namespace Util {

namespace {

// What the constructor changed, given back by the destructor. The process
// has one set of signal actions, hence one object at a time.
sigset_t formerMask;
struct sigaction formerInt;
struct sigaction formerTerm;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* NameOf(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

// Blocked in the calling thread and those it starts, taken by sigwait. A
// shell starts background programs with SIGINT ignored, and POSIX leaves
// it open whether an ignored signal stays pending for sigwait while it is
// blocked (Linux keeps it): take the default action while the object
// lives.
StopRequest::StopRequest() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(SIGINT, &byDefault, &formerInt);
  sigaction(SIGTERM, &byDefault, &formerTerm);
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &formerMask);
}

StopRequest::~StopRequest() {
  sigaction(SIGINT, &formerInt, nullptr);
  sigaction(SIGTERM, &formerTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &formerMask, nullptr);
}

const char* StopRequest::Wait() {
  const sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return NameOf(signal);
}

const char* StopRequest::WaitFor(std::uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const sigset_t set = StopSignals();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - Clock::now());
    const long long nanoseconds = left.count() > 0 ? left.count() : 0;
    const timespec timeout{static_cast<std::time_t>(nanoseconds / 1000000000),
                           static_cast<long>(nanoseconds % 1000000000)};
    const int signal = sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return NameOf(signal);
    // EINTR: a handler of another signal ran; wait for the time left.
    if (errno != EINTR) return nullptr;
  }
}

}  // namespace Util
