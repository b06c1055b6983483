// Time limits. A joined process's round trips read and write with the
// system's blocking calls, and a host's connections wait on its event
// loop; a Deadline says by when the calls or waits in progress must be
// over, and a Watchdog thread looks a few times per limit at every
// deadline it watches and interrupts what runs past its moment (the
// streams' Interrupt), again at each look until its owner takes note, so
// that a call begun just after an interrupt is ended too. Watching and
// unwatching cost the same however many are watched.
#ifndef ZKUTIL_SRC_WATCHDOG_H_
#define ZKUTIL_SRC_WATCHDOG_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ZKIPC::Net {

using Clock = std::chrono::steady_clock;

// The moment by which the blocking calls in progress must be over.
class Deadline {
 public:
  // From the calling thread: the calls from now on end at `at`.
  void Set(Clock::time_point at) { at_ = Ticks(at); }
  // The same, unless a moment is set already.
  void SetIfUnset(Clock::time_point at) {
    Clock::rep none = 0;
    at_.compare_exchange_strong(none, Ticks(at));
  }
  // From the calling thread: no limit any more. Returns whether the
  // watchdog had ended the calls meanwhile.
  bool ClearWasExpired() { return at_.exchange(0) == kExpired; }
  bool Expired() const { return at_ == kExpired; }

  // From the watchdog: true when the calls must be interrupted.
  bool ExpireBy(Clock::time_point now) {
    Clock::rep due = at_;
    if (due == kExpired) return true;
    return due != 0 && Ticks(now) > due &&
           at_.compare_exchange_strong(due, kExpired);
  }

 private:
  static constexpr Clock::rep kExpired = -1;
  static Clock::rep Ticks(Clock::time_point at) {
    // 0 and kExpired mean other things.
    return std::max<Clock::rep>(at.time_since_epoch().count(), 1);
  }
  std::atomic<Clock::rep> at_{0};
};

// What a Watchdog watches.
class Watched {
 public:
  Watched() = default;
  virtual ~Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Interrupts what is in progress if its deadline has passed; on the
  // watchdog's thread.
  virtual void ExpireBy(Clock::time_point now) = 0;

 private:
  friend class Watchdog;
  std::list<Watched*>::iterator place_;  // while watched
};

class Watchdog {
 public:
  // Looks every `period`.
  explicit Watchdog(Clock::duration period);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `watched` must be unwatched before it goes, and watched once at a
  // time.
  void Watch(Watched* watched);
  void Unwatch(Watched* watched);

  // A few looks per `limit`, at least every second.
  static Clock::duration PeriodFor(std::chrono::milliseconds limit);

 private:
  void Run();

  Clock::duration period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Watched*> watched_;
  std::thread thread_;
};

// Calls `beat` every `period` on a thread of its own until it goes; a
// zero period never calls it and makes no thread.
class Metronome {
 public:
  Metronome(Clock::duration period, std::function<void()> beat);
  ~Metronome();
  Metronome(const Metronome&) = delete;
  Metronome& operator=(const Metronome&) = delete;

 private:
  void Run();

  Clock::duration period_;
  std::function<void()> beat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_WATCHDOG_H_
