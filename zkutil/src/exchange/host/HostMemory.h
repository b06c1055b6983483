// The memory of all the frames of a host. A large frame's reservation
// covers its whole buffer before its body is read, and one that would
// pass the budget is refused: its connection waits, reading nothing, until
// room comes back. The buffers of large frames go to a pool when their
// frame is done, for the next large frame of any connection; the pool
// counts against the budget too, and gives its blocks back first when a
// reservation needs room, or when they have not been used for a while.
//
// Shares: a peer's frames are also counted on its share of the budget,
// and one of its frames past the share waits for that peer's own room,
// not the host's. Monitors' queues take their room from the same budget,
// within a limit of their own. Thread-safe: every connection's loop uses
// it.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HOSTMEMORY_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HOSTMEMORY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Frames.h"
#include "HostCounters.h"

namespace ZKIPC::Net {

// What waits for room: told to try again once room may have come back,
// from whichever thread gave it back.
class RoomWaiter {
 public:
  RoomWaiter() = default;
  virtual ~RoomWaiter() = default;
  RoomWaiter(const RoomWaiter&) = delete;
  RoomWaiter& operator=(const RoomWaiter&) = delete;
  virtual void Resume() = 0;
};
using RoomWaiterPtr = std::shared_ptr<RoomWaiter>;

// What one peer holds of the host: its admitted connections (under the
// admission lists' lock) and the room its frames reserved (under
// HostMemory's). A peer here is a process where the transport names it,
// whatever identities it claims, else an identity.
using ShareKey = std::pair<std::uint32_t, Wire::Identity>;
struct Share {
  ShareKey key;
  std::uint32_t connections = 0;
  std::size_t reserved = 0;
};
using SharePtr = std::shared_ptr<Share>;

class HostMemory final : public Wire::FrameMemory {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t total = 0;     // all frames and queues
    std::size_t perPeer = 0;   // one peer's frames
    std::size_t monitors = 0;  // all monitors' queues
  };
  HostMemory(const Limits& limits, HostCounters& counters);
  ~HostMemory() override;
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  bool Reserve(std::size_t size) override {
    return Reserve(size, nullptr, 0) == Room::Held;
  }
  void Unreserve(std::size_t size) override { Unreserve(size, nullptr); }

  // Room for `size` more bytes of a frame of `share`'s peer, whose reader
  // holds `own` already: a peer's frames stay within its share, but for
  // one frame when its other connections hold nothing.
  enum class Room { Held, NoRoom, PastShare };
  Room Reserve(std::size_t size, Share* share, std::size_t own);
  void Unreserve(std::size_t size, Share* share);

  // Room for `size` bytes of monitors' queues, within the budget and the
  // monitors' own limit; `always` for a monitor's verdict, which must go.
  bool HoldForMonitor(std::size_t size, bool always);
  void ReleaseForMonitor(std::size_t size);
  // What one monitor's queue may hold.
  std::size_t MonitorQueueLimit() const;
  HostCounters& counters() { return counters_; }

  Wire::Block Reuse(std::size_t atLeast, std::size_t atMost) override;
  Wire::Block Allocate(std::size_t size) override;
  bool Grow(Wire::Block& block, std::size_t size, std::size_t kept) override;
  void Free(Wire::Block block) override;
  void Keep(Wire::Block block) override;

  // Whether `waiter`, which found no room after it read `generation`, now
  // waits for room: false when room came back meanwhile, or the host
  // stops (try again). With `pastShare`, it waits for room of that share.
  bool WaitUnless(std::uint64_t generation, RoomWaiterPtr waiter,
                  const Share* pastShare);
  std::uint64_t Generation();
  // Ends the wait of `waiter`, if it waits, without telling it.
  void Forget(const RoomWaiter* waiter);
  // Ends every wait, and lets none begin: the host stops.
  void ReleaseAll();
  // The pool gives back what has not been used for a while.
  void ExpireBy(Clock::time_point now);

 private:
  static constexpr std::chrono::seconds kKeptFor{2};
  // The most one monitor's queue holds, whatever the monitors' limit.
  static constexpr std::size_t kMonitorQueueBytes = std::size_t{8} << 20;

  struct Kept {
    Wire::Block block;
    Clock::time_point since;
  };
  using Pool = std::multimap<std::size_t, Kept>;

  bool MakeRoomLocked(std::size_t size);
  void DropLocked(Pool::iterator kept);
  void TakeWaitersLocked(std::vector<RoomWaiterPtr>& woken);
  static void Wake(std::vector<RoomWaiterPtr>& woken);

  const Limits limits_;
  HostCounters& counters_;
  std::mutex mutex_;
  std::size_t reserved_ = 0;  // the monitors' queues too
  std::size_t monitorHeld_ = 0;
  std::size_t pooled_ = 0;
  Pool pool_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::vector<RoomWaiterPtr> waiting_;
  // Those past their peer's share, by share, and the share each waits for.
  std::map<const Share*, std::vector<RoomWaiterPtr>> shareWaiting_;
  std::map<const RoomWaiter*, const Share*> waitsFor_;
};

// A connection's view of the host's memory: its frames' room is counted
// on its peer's share too, once it is admitted. On its loop only.
class ShareMemory final : public Wire::FrameMemory {
 public:
  explicit ShareMemory(HostMemory& memory) : memory_(memory) {}
  ~ShareMemory() override = default;
  ShareMemory(const ShareMemory&) = delete;
  ShareMemory& operator=(const ShareMemory&) = delete;

  // `share` outlives it: the connection holds it.
  void SetShare(Share* share) { share_ = share; }
  // Its peer's share, when the last reservation failed for it.
  const Share* pastShare() const { return pastShare_ ? share_ : nullptr; }

  bool Reserve(std::size_t size) override;
  void Unreserve(std::size_t size) override;
  Wire::Block Reuse(std::size_t atLeast, std::size_t atMost) override {
    return memory_.Reuse(atLeast, atMost);
  }
  Wire::Block Allocate(std::size_t size) override {
    return memory_.Allocate(size);
  }
  bool Grow(Wire::Block& block, std::size_t size, std::size_t kept) override {
    return memory_.Grow(block, size, kept);
  }
  void Free(Wire::Block block) override { memory_.Free(std::move(block)); }
  void Keep(Wire::Block block) override { memory_.Keep(std::move(block)); }

 private:
  HostMemory& memory_;
  Share* share_ = nullptr;
  std::size_t own_ = 0;
  bool pastShare_ = false;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HOSTMEMORY_H_
