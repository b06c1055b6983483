/*
 * Keeps one byte budget for what the host buffers: room reserved for connections and monitors, and
 * a pool of free blocks that gives way when a reservation needs the room. A caller that is refused
 * can leave a waiter with WaitUnless; code that gives room back takes the waiters out under mutex_
 * and resumes them after releasing it. generation_ rises whenever room may have come back, so that
 * none is missed between a refusal and the wait. ShareMemory tracks one holder's part of a share.
 */
#include "HostMemory.h"

#include <algorithm>
#include <iterator>

namespace ZKIPC::Net {

HostMemory::HostMemory(const Limits& limits, HostCounters& counters)
    : limits_(limits), counters_(counters) {}

HostMemory::~HostMemory() {
  for (auto& kept : pool_) counters_.buffered -= kept.first;
}

HostMemory::Room HostMemory::Reserve(std::size_t size, Share* share,
                                     std::size_t own) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A holder is refused here only if others hold part of the same share, so that one alone can go
  // on growing. With perPeer at 100 and 80 more asked, 40 reserved and 40 own passes; 70 reserved
  // and 40 own does not.
  if (share != nullptr && share->reserved > own &&
      share->reserved + size > limits_.perPeer) {
    return Room::PastShare;
  }
  if (!MakeRoomLocked(size)) return Room::NoRoom;
  reserved_ += size;
  if (share != nullptr) share->reserved += size;
  return Room::Held;
}

void HostMemory::Unreserve(std::size_t size, Share* share) {
  std::vector<RoomWaiterPtr> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= size;
    if (share != nullptr) {
      share->reserved -= size;
      // Those past their peer's share wait for that peer's room only.
      const auto waiting = shareWaiting_.find(share);
      if (waiting != shareWaiting_.end()) {
        for (const RoomWaiterPtr& w : waiting->second) waitsFor_.erase(w.get());
        woken.swap(waiting->second);
        shareWaiting_.erase(waiting);
      }
    }
    TakeWaitersLocked(woken);
  }
  Wake(woken);
}

bool HostMemory::HoldForMonitor(std::size_t size, bool always) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // With always set neither limit is asked, so reserved_ may pass the total; ordinary requests
  // then find no room until it falls again.
  if (!always &&
      (monitorHeld_ + size > limits_.monitors || !MakeRoomLocked(size))) {
    return false;
  }
  reserved_ += size;
  monitorHeld_ += size;
  counters_.buffered += size;
  counters_.monitorBytes += size;
  return true;
}

void HostMemory::ReleaseForMonitor(std::size_t size) {
  if (size == 0) return;
  std::vector<RoomWaiterPtr> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= size;
    monitorHeld_ -= size;
    counters_.buffered -= size;
    counters_.monitorBytes -= size;
    TakeWaitersLocked(woken);
  }
  Wake(woken);
}

std::size_t HostMemory::MonitorQueueLimit() const {
  return std::min(kMonitorQueueBytes, limits_.monitors / 4);
}

Wire::Block HostMemory::Reuse(std::size_t atLeast, std::size_t atMost) {
  std::vector<RoomWaiterPtr> woken;
  Wire::Block block;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The smallest block that is large enough, unless it is too large: with 4096 and 16384 pooled,
    // a range of 5000 to 8192 finds none. The buffered count stays, since the block lives on with
    // the caller.
    const auto kept = pool_.lower_bound(atLeast);
    if (kept == pool_.end() || kept->first > atMost) return block;
    block = std::move(kept->second.block);
    pooled_ -= kept->first;
    pool_.erase(kept);
    TakeWaitersLocked(woken);
  }
  Wake(woken);
  return block;
}

Wire::Block HostMemory::Allocate(std::size_t size) {
  Wire::Block block = Wire::Block::Allocate(size);
  counters_.buffered += block.size();
  return block;
}

bool HostMemory::Grow(Wire::Block& block, std::size_t size, std::size_t kept) {
  const std::size_t before = block.size();
  if (!block.Grow(size, kept)) return false;
  counters_.buffered += size - before;
  return true;
}

void HostMemory::Free(Wire::Block block) { counters_.buffered -= block.size(); }

void HostMemory::Keep(Wire::Block block) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The room goes to those who wait for it rather than to the pool.
  const std::size_t size = block.size();
  if (!waiting_.empty() || reserved_ + pooled_ + size > limits_.total) {
    counters_.buffered -= size;
    return;
  }
  pooled_ += size;
  pool_.emplace(size, Kept{std::move(block), Clock::now()});
}

bool HostMemory::WaitUnless(std::uint64_t generation, RoomWaiterPtr waiter,
                            const Share* pastShare) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The generation must be read before the Reserve that was refused. If it was 7 and room came
  // back since, it is now 8 or more, and the caller tries again rather than wait for a wake that
  // has gone by.
  if (generation != generation_ || closed_) return false;
  if (pastShare != nullptr) {
    waitsFor_[waiter.get()] = pastShare;
    shareWaiting_[pastShare].push_back(std::move(waiter));
    return true;
  }
  ++counters_.memoryWaits;
  waiting_.push_back(std::move(waiter));
  return true;
}

std::uint64_t HostMemory::Generation() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

// A waiter that a wake has already taken out is not found here, and its Resume may still come
// after this returns.
void HostMemory::Forget(const RoomWaiter* waiter) {
  RoomWaiterPtr gone;  // let go outside the lock
  const std::lock_guard<std::mutex> lock(mutex_);
  const Share* share = nullptr;
  std::vector<RoomWaiterPtr>* waiting = &waiting_;
  const auto waitsFor = waitsFor_.find(waiter);
  if (waitsFor != waitsFor_.end()) {
    share = waitsFor->second;
    waiting = &shareWaiting_[share];
    waitsFor_.erase(waitsFor);
  }
  const auto it = std::find_if(
      waiting->begin(), waiting->end(),
      [waiter](const RoomWaiterPtr& w) { return w.get() == waiter; });
  if (it != waiting->end()) {
    gone = std::move(*it);
    waiting->erase(it);
  }
  if (share != nullptr && waiting->empty()) shareWaiting_.erase(share);
}

void HostMemory::ReleaseAll() {
  std::vector<RoomWaiterPtr> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that empties the lists, so that WaitUnless adds no waiter after
    // them.
    closed_ = true;
    woken.swap(waiting_);
    for (auto& [share, waiting] : shareWaiting_) {
      woken.insert(woken.end(), waiting.begin(), waiting.end());
    }
    shareWaiting_.clear();
    waitsFor_.clear();
  }
  Wake(woken);
}

void HostMemory::ExpireBy(Clock::time_point now) {
  std::vector<RoomWaiterPtr> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto kept = pool_.begin(); kept != pool_.end();) {
      const auto next = std::next(kept);
      if (now - kept->second.since > kKeptFor) DropLocked(kept);
      kept = next;
    }
    // Done on each pass, even if nothing expired, so those that wait for the budget try again at
    // least that often.
    TakeWaitersLocked(woken);
  }
  Wake(woken);
}

bool HostMemory::MakeRoomLocked(std::size_t size) {
  // With a total of 100, 50 reserved and blocks of 30 and 10 pooled, a request for 30 drops the 30
  // alone: 50, 10 and 30 make 90.
  while (reserved_ + pooled_ + size > limits_.total && !pool_.empty()) {
    // The largest first: the fewest blocks for the room.
    DropLocked(std::prev(pool_.end()));
  }
  return reserved_ + pooled_ + size <= limits_.total;
}

void HostMemory::DropLocked(Pool::iterator kept) {
  pooled_ -= kept->first;
  counters_.buffered -= kept->first;
  pool_.erase(kept);
  ++generation_;
}

void HostMemory::TakeWaitersLocked(std::vector<RoomWaiterPtr>& woken) {
  // Room came back: every waiter tries again, after those that `woken`
  // holds already (whose peer's share has room now).
  ++generation_;
  woken.insert(woken.end(), std::make_move_iterator(waiting_.begin()),
               std::make_move_iterator(waiting_.end()));
  waiting_.clear();
}

void HostMemory::Wake(std::vector<RoomWaiterPtr>& woken) {
  // mutex_ must be free by now: a Resume that calls back into this class would lock it again.
  for (const RoomWaiterPtr& waiter : woken) waiter->Resume();
}

bool ShareMemory::Reserve(std::size_t size) {
  switch (memory_.Reserve(size, share_, own_)) {
    case HostMemory::Room::Held:
      own_ += size;
      pastShare_ = false;
      return true;
    case HostMemory::Room::PastShare:
      // Counted once for each frame that waits so.
      if (!pastShare_) ++memory_.counters().peerMemoryWaits;
      pastShare_ = true;
      return false;
    case HostMemory::Room::NoRoom:
      // pastShare_ stays as it is, so that a frame refused in both ways is still counted once.
      break;
  }
  return false;
}

void ShareMemory::Unreserve(std::size_t size) {
  own_ -= size;
  memory_.Unreserve(size, share_);
}

}  // namespace ZKIPC::Net
