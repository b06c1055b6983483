// Bounded waits for the tests of deliveries, where a fault shows as a
// deadlock: a test that hangs is reported and ends the process instead of
// holding up the whole run until ctest's timeout.
#ifndef QORVMAIL_TESTS_WATCHDOG_H_
#define QORVMAIL_TESTS_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace QORV::Testing {

// How long a body may take before it counts as deadlocked; generous, so
// that a loaded machine or a sanitizer does not set it off.
constexpr std::chrono::seconds kDeadlockLimit{60};

// Runs `body` on a thread of its own and waits for it at most `limit`. A
// body that is not done by then is taken as deadlocked: its threads cannot
// be joined or stopped, so the process ends with a message naming `what`.
template <typename Body>
void FinishWithin(std::chrono::seconds limit, const char* what, Body body) {
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread runner([&] {
    body();
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!doneChanged.wait_for(lock, limit, [&] { return done; })) {
    std::fprintf(stderr, "DEADLOCK: %s did not finish within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  lock.unlock();
  runner.join();
}

// A flag that one thread raises and others wait for, each wait bounded so
// that a test whose fault keeps the flag down fails instead of hanging.
class Signal {
 public:
  void Raise() {
    const std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // True once raised; false when `limit` passed first.
  bool WaitFor(std::chrono::milliseconds limit =
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       kDeadlockLimit)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return raised_; });
  }
  bool Raised() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_WATCHDOG_H_
