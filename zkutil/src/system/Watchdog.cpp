#include "Watchdog.h"

#include <algorithm>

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

Clock::duration Watchdog::PeriodFor(std::chrono::milliseconds limit) {
  // A late call ends within an eighth of its limit after it.
  return std::clamp<Clock::duration>(limit / 8, std::chrono::milliseconds(5),
                                     std::chrono::seconds(1));
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (Watched* watched : watched_) watched->ExpireBy(now);
  }
}

}  // namespace ZKIPC::Net
