/*
 * Two loops on threads of their own, each sleeping on a condition variable for a period until a
 * stop flag, set under the mutex, cuts the sleep short. One checks a shared list of deadlines, the
 * other calls a given function. Destructors join the thread.
 */
#include "Watchdog.h"

#include <algorithm>
#include <utility>

namespace ZKIPC::Net {

Watchdog::Watchdog(Clock::duration period)
    : period_(period), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Watchdog::Watch(Watched* watched) {
  const std::lock_guard<std::mutex> lock(mutex_);
  watched->place_ = watched_.insert(watched_.end(), watched);
}

void Watchdog::Unwatch(Watched* watched) {
  const std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(watched->place_);
}

// Whole milliseconds are divided: 100 ms gives 12 ms, 20 ms gives 2, raised to 5, and 60 s is cut
// to 1 s.
Clock::duration Watchdog::PeriodFor(std::chrono::milliseconds limit) {
  // A late call ends within an eighth of its limit after it.
  return std::clamp<Clock::duration>(limit / 8, std::chrono::milliseconds(5),
                                     std::chrono::seconds(1));
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    const auto now = Clock::now();
    // Called under mutex_, so once Unwatch returns no ExpireBy still runs on that object; calling
    // Unwatch from ExpireBy would deadlock.
    for (Watched* watched : watched_) watched->ExpireBy(now);
  }
}

Metronome::Metronome(Clock::duration period, std::function<void()> beat)
    : period_(period), beat_(std::move(beat)) {
  if (period_ > Clock::duration::zero())
    thread_ = std::thread([this] { Run(); });
}

Metronome::~Metronome() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Metronome::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // Unlocked so that the destructor can set stopping_ during a beat; the next wait sees it
    // before sleeping.
    lock.unlock();
    beat_();
    lock.lock();
  }
}

}  // namespace ZKIPC::Net
