// What a host's event loop lends while a delivery holds it up. A loop's
// thread delivers each request as it reads it; meanwhile none of that
// loop's connections is served, and each peer that waits must still hear
// its host within its heartbeat timeout. So the loop lends the watchdog
// its connections' beats: from the moment a delivery begins until the
// loop takes them back as it ends, the watchdog may write a beat on the
// stream of each of them, and nothing else; the loop's thread touches no
// stream meanwhile. Everything else of a connection stays on its loop.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HELDLOOP_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HELDLOOP_H_

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include "Transport.h"

namespace ZKIPC::Net {

// One connection's part in the loan. The loop's thread writes it while no
// delivery runs; the watchdog only while one does.
struct BeatSlot {
  HostStream* stream = nullptr;
  bool writing = false;  // a frame of its own goes: no beat can go between
  Clock::time_point lastSent{};
  std::list<BeatSlot*>::iterator place;
};

class HeldLoop {
 public:
  HeldLoop() = default;
  ~HeldLoop() = default;
  HeldLoop(const HeldLoop&) = delete;
  HeldLoop& operator=(const HeldLoop&) = delete;

  // On the loop, while no delivery runs: the connections whose peers wait
  // for beats (admitted, and no monitor).
  void Add(BeatSlot& slot) { slot.place = slots_.insert(slots_.end(), &slot); }
  void Remove(BeatSlot& slot) { slots_.erase(slot.place); }

  // On the loop: a delivery begins, and the beats are lent; it ended, and
  // they are back (once a beat under way went).
  void Begin(Clock::time_point now);
  void End(Clock::time_point now, Clock::duration heldLong);

  // On the watchdog: a beat on each lent connection that has sent nothing
  // for `interval`, once the delivery has held the loop that long.
  void BeatIfHeld(Clock::time_point now, Clock::duration interval);
  // Whether a long delivery (a quarter of `timeout` at least) ended within
  // `timeout`: beats that came meanwhile may not have been read yet. From
  // the loop, where no delivery runs.
  bool HeldWithin(Clock::time_point now, Clock::duration timeout) const;

 private:
  static Clock::time_point At(Clock::rep ticks) {
    return Clock::time_point(Clock::duration(ticks));
  }

  std::mutex lent_;  // held by the watchdog while it beats
  // When the delivery in progress began (0: none), and when the last long
  // one ended. Ticks of Clock.
  std::atomic<Clock::rep> delivering_{0};
  std::atomic<Clock::rep> heldUntil_{0};
  std::list<BeatSlot*> slots_;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HELDLOOP_H_
