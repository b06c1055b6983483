#include "HeldLoop.h"

#include <algorithm>

#include "Frames.h"

namespace ZKIPC::Net {

void HeldLoop::Begin(Clock::time_point now) {
  // Whatever the loop wrote before is seen by the watchdog once it sees
  // this.
  delivering_ = std::max<Clock::rep>(now.time_since_epoch().count(), 1);
}

void HeldLoop::End(Clock::time_point now, Clock::duration heldLong) {
  const std::lock_guard<std::mutex> lock(lent_);
  if (now - At(delivering_) >= heldLong) {
    heldUntil_ = now.time_since_epoch().count();
  }
  delivering_ = 0;
}

void HeldLoop::BeatIfHeld(Clock::time_point now, Clock::duration interval) {
  if (interval == Clock::duration::zero()) return;
  const std::lock_guard<std::mutex> lock(lent_);
  // Under the lock, a delivery that has begun cannot end: the loop's
  // thread is in it and touches none of the slots.
  const Clock::rep since = delivering_;
  if (since == 0 || now - At(since) < interval) return;
  static constexpr unsigned char kBeat[] = {
      static_cast<unsigned char>(Wire::FrameKind::Beat)};
  for (BeatSlot* slot : slots_) {
    if (slot->writing || now - slot->lastSent < interval) continue;
    // At once or not at all: a peer whose socket takes no byte reads
    // nothing. A failure shows in the connection's own calls.
    std::error_code ignored;
    if (slot->stream->WriteAside(asio::buffer(kBeat), ignored)) {
      slot->lastSent = now;
    }
  }
}

bool HeldLoop::HeldWithin(Clock::time_point now,
                          Clock::duration timeout) const {
  const Clock::rep until = heldUntil_;
  return until != 0 && now - At(until) < timeout;
}

}  // namespace ZKIPC::Net
