// The hosting side of an exchange between processes.
//
// Every connection is served on an event loop (Asio: epoll on Linux, a
// completion port on Windows): the host runs a fixed number of them, each
// a context of its own with one thread (ExchangeLimits::serveThreads), and
// deals the connections round them as they come. A connection costs no
// thread, whether it is introducing itself, idle between messages or slow.
// When a request is whole, the thread that read it delivers it right
// there, through the exchange's delivery rule, then writes the reply at
// once (what the socket does not take goes on the event loop) and waits for
// the next frame: a round trip costs the host one wake-up, one read, one
// write and a read that finds nothing (Asio tries one before it waits),
// and no other thread is woken or locked for it (a context with
// threads of its own hands each event to another one). A connection never
// reads while it delivers or writes, so a peer that sends faster than it
// reads is held back by its own socket. While a delivery runs, the other
// connections of its thread wait: handlers that take long belong on
// threads of the application's own.
//
// A connection is cheap until it has proved itself: it holds a reader of
// a few hundred bytes and a place in the list of pending connections, and
// its introduction must end by its deadline. When the list is full, the
// connection that has waited longest goes, one that has not proved itself
// first: a hello proves its user where the system names it (unix:, pipe:)
// and over tcp: must hold a proof of the secret (Frames.h), or the
// connection is refused at once. Connections that never introduce
// themselves, or send hellos without the secret, cannot keep out a peer
// that holds it. Admitted connections are capped too; one past the cap is
// told so in its verdict.
//
// Memory: the frames' buffers come from HostMemory, which gives a large
// frame room for all of it before its body is read and refuses what would
// pass the host's budget; such a connection waits without reading until
// room comes back. The buffers of large frames go to a pool when their
// frame is done, for the next large frame of any connection, and leave it
// when they have not been used for a while or the budget needs the room.
//
// Shares: a peer (a process where the transport names it, else an
// identity) has at most maxPeerConnections admitted, and its frames'
// room is counted on its share of the budget too: one of its frames past
// the share waits for that peer's own room, not the host's. Monitors'
// queues take their room from the same budget, within a limit of their
// own.
//
// Time limits: a connection's Deadline says by when what it waits for must
// be over (the introduction from accept on, a frame once its first bytes
// came, a reply being written, between frames something from an admitted
// peer, its heartbeat at least, and a frame from a peer that is not a
// monitor within the idle limit); the watchdog interrupts a connection
// whose moment passed (Watchdog.h). No deadline runs while a delivery
// does. A frame held back for room gets its frame time afresh once room
// came: the host, not its sender, delayed it.
//
// Heartbeats (Frames.h): the watchdog writes a beat on an admitted
// connection that owes its peer an answer (its message is delivered or
// held back for room) or whose event loop a delivery has held up, once
// nothing went on it for a heartbeat. The loop's thread touches no
// channel meanwhile, and a connection's own writes wait for a beat under
// way, so that frames never mix. A beat keeps a connection from being
// silent, not from being idle.
//
// Every connection ends in End, which counts its cause under the name that
// HostStatistics gives it.
//
// Peers: an admitted connection belongs to the peer its hello names
// (Peers.h), which it tells at admission and at its end; it counts its
// messages there. A monitor's connection (kMonitorFlag) is no peer: it
// reads only to see its end, and what the host copies to it goes through
// a bounded queue of its own, written on its event loop as the monitor
// takes it; what does not fit is dropped and counted, so that a slow
// monitor costs the host nothing but the copy. With no monitor attached,
// a delivery pays one look at a count.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Frames.h"
#include "Link.h"
#include "Peers.h"
#include "PrivateFile.h"
#include "Transport.h"
#include "Watchdog.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameFault;
using Wire::FrameReader;
using Wire::Verdict;

// A time limit of heartbeats for the watchdog's period; 0 is none.
std::uint32_t HeartbeatLook(std::uint32_t milliseconds) {
  return milliseconds != 0 ? milliseconds
                           : std::numeric_limits<std::uint32_t>::max();
}

// Why a connection ended.
enum class Cause {
  Ended,             // the peer closed it between frames: not counted
  Stopped,           // the host leaves: not counted
  SystemFailed,      // no memory or random bytes for it: not counted
  Malformed,         // malformedFrames
  Oversized,         // oversizedFrames
  Truncated,         // truncatedFrames
  Late,              // lateFrames
  LateIntroduction,  // lateIntroductions
  Dropped,           // droppedIntroductions
  RefusedPeer,       // refusedPeers
  RefusedSecret,     // refusedSecrets
  RefusedVersion,    // refusedVersions
  RefusedFull,       // refusedFull
  RefusedPeerFull,   // refusedPeerFull
  Idle,              // idleConnections
  Abandoned,         // abandonedIntroductions: ended by the peer
  Silent,            // silentConnections
};

struct Counters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> pending{0};
  std::atomic<std::uint64_t> carried{0};
  std::atomic<std::uint64_t> handlerFailures{0};
  std::atomic<std::uint64_t> memoryWaits{0};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> oversized{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> lateIntroductions{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> refusedPeers{0};
  std::atomic<std::uint64_t> refusedSecrets{0};
  std::atomic<std::uint64_t> refusedVersions{0};
  std::atomic<std::uint64_t> refusedFull{0};
  std::atomic<std::uint64_t> monitorDrops{0};
  std::atomic<std::uint64_t> refusedPeerFull{0};
  std::atomic<std::uint64_t> idle{0};
  std::atomic<std::uint64_t> peerMemoryWaits{0};
  std::atomic<std::uint64_t> monitorBytes{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> silent{0};

  void Count(Cause cause) {
    switch (cause) {
      case Cause::Ended:
      case Cause::Stopped:
      case Cause::SystemFailed:
        return;
      case Cause::Malformed:
        ++malformed;
        return;
      case Cause::Oversized:
        ++oversized;
        return;
      case Cause::Truncated:
        ++truncated;
        return;
      case Cause::Late:
        ++late;
        return;
      case Cause::LateIntroduction:
        ++lateIntroductions;
        return;
      case Cause::Dropped:
        ++dropped;
        return;
      case Cause::RefusedPeer:
        ++refusedPeers;
        return;
      case Cause::RefusedSecret:
        ++refusedSecrets;
        return;
      case Cause::RefusedVersion:
        ++refusedVersions;
        return;
      case Cause::RefusedFull:
        ++refusedFull;
        return;
      case Cause::RefusedPeerFull:
        ++refusedPeerFull;
        return;
      case Cause::Idle:
        ++idle;
        return;
      case Cause::Abandoned:
        ++abandoned;
        return;
      case Cause::Silent:
        ++silent;
        return;
    }
  }
};

class HostConnection;
using ConnectionPtr = std::shared_ptr<HostConnection>;

// What one peer holds of the host: its admitted connections (under the
// host's lock) and the room its frames reserved (under HostMemory's). A
// peer here is a process where the transport names it, whatever
// identities it claims, else an identity.
using ShareKey = std::pair<std::uint32_t, Wire::Identity>;
struct Share {
  ShareKey key;
  std::uint32_t connections = 0;
  std::size_t reserved = 0;
};
using SharePtr = std::shared_ptr<Share>;

// What the watchdog knows of an event loop's deliveries, which hold up its
// other connections: when the one in progress began (0: none), and when
// the last long one ended. Ticks of Clock.
struct LoopState {
  std::atomic<Clock::rep> delivering{0};
  std::atomic<Clock::rep> heldUntil{0};
};

// The memory of all the frames of a host (see the file comment). A large
// frame's reservation covers its whole buffer; blocks in the pool count
// against the budget too, and leave it first when a reservation needs
// room.
class HostMemory final : public Wire::FrameMemory, public Watched {
 public:
  HostMemory(const ExchangeLimits& limits, Counters& counters)
      : limit_(limits.maxBufferedBytes),
        peerLimit_(limits.maxPeerBufferedBytes),
        monitorLimit_(limits.maxMonitorBytes),
        counters_(counters) {}
  ~HostMemory() override {
    for (auto& kept : pool_) counters_.buffered -= kept.first;
  }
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
  Room Reserve(std::size_t size, Share* share, std::size_t own) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (share != nullptr && share->reserved > own &&
        share->reserved + size > peerLimit_) {
      return Room::PastShare;
    }
    if (!MakeRoomLocked(size)) return Room::NoRoom;
    reserved_ += size;
    if (share != nullptr) share->reserved += size;
    return Room::Held;
  }
  void Unreserve(std::size_t size, Share* share) {
    std::vector<ConnectionPtr> woken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reserved_ -= size;
      if (share != nullptr) {
        share->reserved -= size;
        // Those past their peer's share wait for that peer's room only.
        const auto waiting = shareWaiting_.find(share);
        if (waiting != shareWaiting_.end()) {
          for (const ConnectionPtr& c : waiting->second)
            waitsFor_.erase(c.get());
          woken.swap(waiting->second);
          shareWaiting_.erase(waiting);
        }
      }
      TakeWaitersLocked(woken);
    }
    Wake(woken);
  }

  // Room for `size` bytes of monitors' queues, within the budget and the
  // monitors' own limit; `always` for a monitor's verdict, which must go.
  bool HoldForMonitor(std::size_t size, bool always) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!always &&
        (monitorHeld_ + size > monitorLimit_ || !MakeRoomLocked(size))) {
      return false;
    }
    reserved_ += size;
    monitorHeld_ += size;
    counters_.buffered += size;
    counters_.monitorBytes += size;
    return true;
  }
  void ReleaseForMonitor(std::size_t size) {
    if (size == 0) return;
    std::vector<ConnectionPtr> woken;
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
  Counters& counters() { return counters_; }
  // What one monitor's queue may hold.
  std::size_t MonitorQueueLimit() const {
    return std::min(kMonitorQueueBytes, monitorLimit_ / 4);
  }

  Wire::Block Reuse(std::size_t atLeast, std::size_t atMost) override {
    std::vector<ConnectionPtr> woken;
    Wire::Block block;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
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

  Wire::Block Allocate(std::size_t size) override {
    Wire::Block block = Wire::Block::Allocate(size);
    counters_.buffered += block.size();
    return block;
  }

  bool Grow(Wire::Block& block, std::size_t size, std::size_t kept) override {
    const std::size_t before = block.size();
    if (!block.Grow(size, kept)) return false;
    counters_.buffered += size - before;
    return true;
  }

  void Free(Wire::Block block) override { counters_.buffered -= block.size(); }

  void Keep(Wire::Block block) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The room goes to those who wait for it rather than to the pool.
    const std::size_t size = block.size();
    if (!waiting_.empty() || reserved_ + pooled_ + size > limit_) {
      counters_.buffered -= size;
      return;
    }
    pooled_ += size;
    pool_.emplace(size, Kept{std::move(block), Clock::now()});
  }

  // Whether `connection`, which found no room after it read `generation`,
  // now waits for room: false when room came back meanwhile, or the host
  // stops (try again). With `pastShare`, it waits for room of that share.
  bool WaitUnless(std::uint64_t generation, ConnectionPtr connection,
                  Share* pastShare) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || closed_) return false;
    if (pastShare != nullptr) {
      waitsFor_[connection.get()] = pastShare;
      shareWaiting_[pastShare].push_back(std::move(connection));
      return true;
    }
    ++counters_.memoryWaits;
    waiting_.push_back(std::move(connection));
    return true;
  }
  std::uint64_t Generation() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }
  // Ends the wait of `connection`, if it waits (it is late, or the host
  // stops).
  void Release(const HostConnection* connection);
  // Ends every wait, and lets none begin: the host stops.
  void ReleaseAll() {
    std::vector<ConnectionPtr> woken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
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

  // From the watchdog: the pool gives back what has not been used for a
  // while.
  void ExpireBy(Clock::time_point now) override {
    std::vector<ConnectionPtr> woken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto kept = pool_.begin(); kept != pool_.end();) {
        const auto next = std::next(kept);
        if (now - kept->second.since > kKeptFor) DropLocked(kept);
        kept = next;
      }
      TakeWaitersLocked(woken);
    }
    Wake(woken);
  }

 private:
  static constexpr std::chrono::seconds kKeptFor{2};
  // The most one monitor's queue holds, whatever maxMonitorBytes allows.
  static constexpr std::size_t kMonitorQueueBytes = std::size_t{8} << 20;

  // Whether `size` more fits, once the pool gave back what it must.
  bool MakeRoomLocked(std::size_t size) {
    while (reserved_ + pooled_ + size > limit_ && !pool_.empty()) {
      // The largest first: the fewest blocks for the room.
      DropLocked(std::prev(pool_.end()));
    }
    return reserved_ + pooled_ + size <= limit_;
  }

  struct Kept {
    Wire::Block block;
    Clock::time_point since;
  };

  void DropLocked(std::multimap<std::size_t, Kept>::iterator kept) {
    pooled_ -= kept->first;
    counters_.buffered -= kept->first;
    pool_.erase(kept);
    ++generation_;
  }

  // Room came back: every waiter tries again.
  void TakeWaitersLocked(std::vector<ConnectionPtr>& woken) {
    ++generation_;
    woken.swap(waiting_);
  }
  static void Wake(std::vector<ConnectionPtr>& woken);

  const std::size_t limit_;
  const std::size_t peerLimit_;
  const std::size_t monitorLimit_;
  Counters& counters_;
  std::mutex mutex_;
  std::size_t reserved_ = 0;  // the monitors' queues too
  std::size_t monitorHeld_ = 0;
  std::size_t pooled_ = 0;
  std::multimap<std::size_t, Kept> pool_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::vector<ConnectionPtr> waiting_;
  // Those past their peer's share, by share, and the share each waits for.
  std::map<const Share*, std::vector<ConnectionPtr>> shareWaiting_;
  std::map<const HostConnection*, const Share*> waitsFor_;
};

// A connection's view of the host's memory: its frames' room is counted
// on its peer's share too, once it is admitted. On its event loop only.
class ShareMemory final : public Wire::FrameMemory {
 public:
  explicit ShareMemory(HostMemory& memory) : memory_(memory) {}
  ~ShareMemory() override = default;
  ShareMemory(const ShareMemory&) = delete;
  ShareMemory& operator=(const ShareMemory&) = delete;

  // `share` outlives it: the connection holds it.
  void SetShare(Share* share) { share_ = share; }
  // Its peer's share, when the last reservation failed for it.
  Share* pastShare() const { return pastShare_ ? share_ : nullptr; }

  bool Reserve(std::size_t size) override {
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
        break;
    }
    return false;
  }
  void Unreserve(std::size_t size) override {
    own_ -= size;
    memory_.Unreserve(size, share_);
  }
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

class HostLink;

// One peer's connection, from accept to End. Its handlers never run at
// once: one read, one write, one wait for room or for a delivery slot is
// pending at a time, and Interrupt, from any thread, only makes the next
// step fail.
class HostConnection final
    : public std::enable_shared_from_this<HostConnection>,
      public Watched {
 public:
  HostConnection(HostLink& host, std::unique_ptr<HostStream> channel);
  ~HostConnection() override;
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // On the event loop: the introduction's deadline runs from now.
  void Start();
  // Ends the connection's calls and waits from now on; from any thread.
  void Interrupt();
  // Interrupts it because a newer connection needs its place.
  void Drop() {
    dropped_ = true;
    Interrupt();
  }
  // Goes on where it stopped to wait for room.
  void Resume();
  // What the host copies to a monitor: a copy or event frame (`record`,
  // whose dropped field the queue sets) or the verdict, in parts.
  void Feed(std::initializer_list<asio::const_buffer> parts, bool record);

  void ExpireBy(Clock::time_point now) override {
    // Beats that came while a delivery held up the loop are not read
    // yet: silence counts once the loop has had the time to read them.
    if ((!silenceRuns_ || !LoopHeldWithin(now)) && deadline_.ExpireBy(now)) {
      Interrupt();
    } else {
      Beat(now);
    }
  }

  // The host's lists: where the connection stands, under the host's lock.
  // Pending connections are Silent until a hello proved them, then Proved.
  enum class Listed { Silent, Proved, Admitted, None };
  Listed listed = Listed::None;
  std::list<HostConnection*>::iterator place;
  // Its peer's share once admitted, under the host's lock too.
  SharePtr share;

 private:
  enum class Stage { Hello, Proof, Admitted, Monitor };

  // Reads and takes frames until it must wait; each step that waits calls
  // it again when it is over.
  void Pump();
  // Takes one frame; false when the connection waits or ended.
  bool Take(const Frame& frame);
  // Ends for what the reader refused.
  void EndForFault(FrameFault fault);
  // Whether an admitted connection's frame came too late; it has ended
  // if so. Between frames its idle limit runs from then on.
  bool EndedLate();
  // Whether the idle limit ran out before a frame began; it has ended if
  // so. Ends the idle limit's run either way.
  bool EndedIdle();
  // Why a connection whose deadline passed between frames ends: its idle
  // limit, when that has run out, else its silence.
  Cause QuietCause() const {
    return waitsIdle_ && !(Clock::now() < idleUntil_) ? Cause::Idle
                                                      : Cause::Silent;
  }
  bool OnHello(const Frame& frame);
  bool OnProof(const Frame& frame);
  bool OnRequest(const Frame& frame);
  // Admits the monitor whose proof held.
  bool StartMonitor();
  // A monitor's: writes what its queue holds, on its event loop.
  void Flush();
  // Delivers the request of `frame` and writes the reply; false when the
  // connection waits or ended.
  bool Deliver(const Frame& frame);
  // Writes what the writer holds; true when all went at once. Otherwise
  // the rest goes on the event loop, and then the connection goes on
  // (Pump) or, with `thenEnd`, ends for that cause.
  bool Send(std::optional<Cause> thenEnd = std::nullopt);
  // Sends `verdict` and ends for `cause`.
  void Refuse(Verdict verdict, Cause cause);
  // Reads into `room` on the event loop; false when it cannot
  // (interrupted).
  bool WaitForBytes(asio::mutable_buffer room);
  // From the watchdog: writes a beat if one is due (see the file comment).
  void Beat(Clock::time_point now);
  // Whether a delivery holds up the loop, or did within a heartbeat's
  // timeout.
  bool LoopHeldWithin(Clock::time_point now) const;
  // On the event loop: the beat went, or failed; a frame that waited for
  // it goes now.
  void BeatWritten(const std::error_code& error);
  // Whether a frame waits for room: the host holds it back, so its
  // sender's time stops meanwhile and starts again after.
  void HoldBack(bool held);
  // Why the calls of an interrupted connection failed.
  Cause WhyInterrupted() const;
  Cause WhyFailed() const;
  // The one end of a connection: counts `cause` and lets everything go.
  void End(Cause cause);

  HostLink& host_;
  std::unique_ptr<HostStream> channel_;
  ShareMemory memory_;  // before the reader, which gives its room back
  FrameReader reader_;
  Wire::FrameWriter writer_;
  Deadline deadline_;
  Stage stage_ = Stage::Hello;
  Wire::Transcript transcript_;
  std::uint32_t peerMaxBody_ = 0;
  ConnectionContext context_;
  std::optional<Reply> reply_;
  PeerBook::PeerPtr peer_;  // once admitted, but for a monitor
  bool monitor_ = false;
  // A monitor's queue, under feedMutex_: each record in a block of its
  // own, held in the host's memory until it is written (feedHeld_, what is
  // queued and being sent). A large record's block is the system's pages,
  // which go back to the system once it is written. Only its event loop
  // writes `sending_`.
  std::mutex feedMutex_;
  std::list<Wire::Block> queued_;  // empty, it costs nothing
  Wire::Block sending_;
  std::size_t feedHeld_ = 0;
  std::uint32_t feedDropped_ = 0;
  bool flushing_ = false;
  bool feedEnded_ = false;
  bool watched_ = false;
  bool ended_ = false;
  // Its idle limit runs, until idleUntil_: it waits between frames (a
  // beat is not a frame for it).
  bool waitsIdle_ = false;
  Clock::time_point idleUntil_{};
  std::atomic<bool> dropped_{false};
  // Heartbeats: on the event loop only, but silenceRuns_, which the watchdog
  // reads.
  // Its silence limit runs: it waits to hear from its peer, in time.
  std::atomic<bool> silenceRuns_{false};
  bool heldBack_ = false;  // waits for room
  Clock::time_point lastHeard_ = Clock::now();
  LoopState* loop_ = nullptr;
  // Interrupt and the connection's own steps, which it must not race.
  mutable std::mutex channelMutex_;
  bool interrupted_ = false;
  bool closed_ = false;
  // Under channelMutex_: what the watchdog needs to write a beat.
  bool beats_ = false;    // admitted, and no monitor
  bool owing_ = false;    // delivers, or holds back for room
  bool writing_ = false;  // a frame of its own goes
  // Beats under way through the loop (where none can be written at
  // once), at most kMostBeatsWriting: a peer that takes none needs no
  // more.
  int beatsWriting_ = 0;
  static constexpr int kMostBeatsWriting = 16;
  bool sendAfterBeat_ = false;
  std::optional<Cause> endAfterBeat_;
  Clock::time_point lastSent_ = Clock::now();
};

class HostLink final : public HostHandle {
 public:
  HostLink(Deliver deliver, const Endpoint& endpoint,
           const ExchangeLimits& limits, PeerObserver* observer);
  ~HostLink() override { Stop(); }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Start(std::string& error) override;
  void Leave() override { Stop(); }
  std::string ServedEndpoint() const override { return transport_->Served(); }
  HostStatistics Statistics() const override;
  std::vector<PeerInfo> Peers() const override { return peers_.List(); }

  // For the connections.
  Status DeliverCarried(const BlockMsg& msg, Reply* reply,
                        const ConnectionContext* context) {
    return deliver_(msg, reply, context);
  }
  // Moves `connection`, of the peer `key`, from the pending list to the
  // admitted one and gives it its peer's share: Admitted, Dropped when it
  // is no longer pending, Full, or PeerFull when its peer has as many as
  // it may.
  enum class Admission { Admitted, Dropped, Full, PeerFull };
  Admission Admit(HostConnection& connection, const ShareKey& key);
  // Moves `connection`, whose hello proved it, among the proved; false
  // when it is no longer pending (a newer one took its place).
  bool Proved(HostConnection& connection);
  // Takes `connection` off the lists; from End.
  void Forget(HostConnection& connection);

  bool stopping() const { return stopping_; }
  const ExchangeLimits& limits() const { return limits_; }
  const Transport& transport() const { return *transport_; }
  const Wire::Identity& identity() const { return identity_; }
  // The largest request the host takes: one whose room fits the budget,
  // so that a frame always finds room once the others are done.
  std::uint32_t maxBody() const { return maxBody_; }
  Watchdog& watchdog() { return watchdog_; }
  HostMemory& memory() { return memory_; }
  PeerBook& peers() { return peers_; }

  // Monitors: while one is attached, a copy of each carried message.
  bool monitored() const {
    return monitorCount_.load(std::memory_order_relaxed) != 0;
  }
  void AddMonitor(ConnectionPtr monitor);
  void ForgetMonitor(const HostConnection* monitor);
  void CopyToMonitors(const PeerBook::Peer& peer, const unsigned char* name,
                      const BlockMsg& msg, Status status, const void* blob,
                      std::uint32_t blobSize);
  Clock::duration frameTime() const {
    return std::chrono::milliseconds(limits_.frameMilliseconds);
  }
  Clock::duration introductionTime() const {
    return std::chrono::milliseconds(limits_.introductionMilliseconds);
  }
  Clock::duration idleTime() const {
    return std::chrono::milliseconds(limits_.idleMilliseconds);
  }
  Clock::duration heartbeatTime() const {
    return std::chrono::milliseconds(limits_.heartbeatMilliseconds);
  }
  Clock::duration silenceTime() const {
    return std::chrono::milliseconds(limits_.heartbeatTimeoutMilliseconds);
  }
  // The deliveries of the event loop of `channel`.
  LoopState& LoopOf(HostStream& channel);

  Counters counters;

 private:
  void Stop();
  // Queues the record of `parts` for each monitor.
  void FeedMonitors(std::initializer_list<asio::const_buffer> parts);
  // On the event loop, for each accepted connection.
  void Accepted(std::unique_ptr<HostStream> channel);

  ExchangeLimits limits_;
  Deliver deliver_;
  std::unique_ptr<Transport> transport_;
  Wire::Identity identity_{};
  std::uint32_t maxBody_;
  std::size_t shardCount_;
  std::size_t pendingCap_ = 0;
  std::size_t admittedCap_ = 0;
  // What the connections use while they live, before the context whose
  // handlers hold them: a connection that a handler still holds when the
  // context goes finds them in place.
  HostMemory memory_;
  Watchdog watchdog_;
  PeerBook peers_;
  mutable std::mutex monitorsMutex_;
  std::vector<ConnectionPtr> monitors_;
  std::atomic<std::size_t> monitorCount_{0};
  // One context and one thread each; the connections go round them.
  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{
        asio::make_work_guard(io)};
    std::thread thread;
    LoopState state;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> nextShard_{0};
  std::unique_ptr<Listener> listener_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  // Pending, oldest first: silent ones, and those whose hello proved them.
  std::list<HostConnection*> silent_;
  std::list<HostConnection*> proved_;
  std::list<HostConnection*> admitted_;
  // The peers' shares, while they have admitted connections.
  std::map<ShareKey, SharePtr> shares_;
};

void HostMemory::Release(const HostConnection* connection) {
  ConnectionPtr woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Share* share = nullptr;
    std::vector<ConnectionPtr>* waiting = &waiting_;
    const auto waitsFor = waitsFor_.find(connection);
    if (waitsFor != waitsFor_.end()) {
      share = waitsFor->second;
      waiting = &shareWaiting_[share];
      waitsFor_.erase(waitsFor);
    }
    const auto it = std::find_if(
        waiting->begin(), waiting->end(),
        [connection](const ConnectionPtr& c) { return c.get() == connection; });
    if (it == waiting->end()) return;
    woken = std::move(*it);
    waiting->erase(it);
    if (share != nullptr && waiting->empty()) shareWaiting_.erase(share);
  }
  woken->Resume();
}

void HostMemory::Wake(std::vector<ConnectionPtr>& woken) {
  for (const ConnectionPtr& connection : woken) connection->Resume();
}

// --- HostConnection ---

HostConnection::HostConnection(HostLink& host,
                               std::unique_ptr<HostStream> channel)
    : host_(host),
      channel_(std::move(channel)),
      memory_(host.memory()),
      // Nothing but the introduction until it is admitted.
      reader_(0, &memory_),
      loop_(&host.LoopOf(*channel_)) {}

HostConnection::~HostConnection() {
  // Only when the host's context went with a handler that held it.
  if (!ended_) {
    host_.Forget(*this);
    if (watched_) host_.watchdog().Unwatch(this);
  }
  // A monitor's record whose write never ended.
  host_.memory().ReleaseForMonitor(feedHeld_);
}

void HostConnection::Start() {
  deadline_.Set(Clock::now() + host_.introductionTime());
  host_.watchdog().Watch(this);
  watched_ = true;
  Pump();
}

void HostConnection::Interrupt() {
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    interrupted_ = true;
    if (!closed_) channel_->Interrupt();
  }
  // A connection that waits for room has no call to interrupt.
  host_.memory().Release(this);
}

void HostConnection::Resume() {
  asio::post(channel_->executor(), [self = shared_from_this()] {
    if (self->ended_) return;
    if (self->heldBack_) self->HoldBack(false);
    self->Pump();
  });
}

void HostConnection::HoldBack(bool held) {
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    owing_ = held;
    if (held) lastSent_ = Clock::now();
  }
  heldBack_ = held;
  // A frame late already stays late. The wait ends once the frames that
  // hold the room are done, each within its own limit.
  if (deadline_.ClearWasExpired()) {
    deadline_.Set(Clock::now());
    return;
  }
  if (!held) deadline_.Set(Clock::now() + host_.frameTime());
}

void HostConnection::Beat(Clock::time_point now) {
  const Clock::duration interval = host_.heartbeatTime();
  if (interval == Clock::duration::zero()) return;
  const Clock::rep loopSince = loop_->delivering.load();
  const bool loopHeld =
      loopSince != 0 &&
      now - Clock::time_point(Clock::duration(loopSince)) >= interval;
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (!beats_ || interrupted_ || closed_ || writing_ ||
      (!owing_ && !loopHeld) || now - lastSent_ < interval) {
    return;
  }
  static constexpr unsigned char kBeat[] = {
      static_cast<unsigned char>(Wire::FrameKind::Beat)};
  lastSent_ = now;
  // At once where the system takes it so: the loop, held up, could not
  // see a write through. A failure shows in the connection's own calls.
  std::error_code failed;
  if (beatsWriting_ == 0 &&
      channel_->WriteNow(asio::buffer(kBeat), asio::const_buffer(), failed) !=
          0) {
    return;
  }
  if (failed || beatsWriting_ >= kMostBeatsWriting) return;
  // None for a connection that goes already (its host's context went).
  // The handler holds it from here, never this thread, which must not
  // be the one that destroys it.
  ConnectionPtr self = weak_from_this().lock();
  if (self == nullptr) return;
  ++beatsWriting_;
  channel_->Write(
      asio::buffer(kBeat), asio::const_buffer(),
      [self = std::move(self)](const std::error_code& error, std::size_t) {
        self->BeatWritten(error);
      });
}

bool HostConnection::LoopHeldWithin(Clock::time_point now) const {
  const Clock::duration timeout = host_.silenceTime();
  const auto at = [](Clock::rep ticks) {
    return Clock::time_point(Clock::duration(ticks));
  };
  const Clock::rep since = loop_->delivering.load();
  if (since != 0 && now - at(since) >= timeout / 4) return true;
  const Clock::rep until = loop_->heldUntil.load();
  return until != 0 && now - at(until) < timeout;
}

void HostConnection::BeatWritten(const std::error_code& error) {
  bool send = false;
  std::optional<Cause> thenEnd;
  bool last = false;
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    // The frame that waits goes after the last beat.
    last = --beatsWriting_ == 0;
    if (last) send = std::exchange(sendAfterBeat_, false);
    thenEnd = endAfterBeat_;
  }
  if (ended_) return;
  if (error) return End(WhyFailed());
  if (send && Send(thenEnd)) Pump();
}

Cause HostConnection::WhyInterrupted() const {
  if (host_.stopping()) return Cause::Stopped;
  if (dropped_) return Cause::Dropped;
  if (deadline_.Expired()) {
    if (waitsIdle_ && !(Clock::now() < idleUntil_)) return Cause::Idle;
    if (silenceRuns_) return Cause::Silent;
    return stage_ == Stage::Admitted ? Cause::Late : Cause::LateIntroduction;
  }
  return Cause::Ended;
}

Cause HostConnection::WhyFailed() const {
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    if (interrupted_) return WhyInterrupted();
  }
  return reader_.HasPartial() ? Cause::Truncated : Cause::Ended;
}

void HostConnection::Pump() {
  for (;;) {
    if (ended_) return;
    if (host_.stopping()) return End(Cause::Stopped);
    Frame frame;
    switch (reader_.Next(frame)) {
      case FrameReader::Result::Frame:
        if (!Take(frame)) return;
        continue;
      case FrameReader::Result::Fault:
        return EndForFault(reader_.fault());
      case FrameReader::Result::NeedMore:
        break;
    }
    if (EndedLate()) return;
    // A connection that waits for its next frame holds no more than a
    // small buffer.
    if (!reader_.HasPartial()) reader_.Trim();
    const std::uint64_t generation = host_.memory().Generation();
    const FrameReader::Room room = reader_.Space();
    if (room.size == 0) {
      HoldBack(true);
      if (host_.memory().WaitUnless(generation, shared_from_this(),
                                    memory_.pastShare())) {
        return;
      }
      HoldBack(false);
      continue;
    }
    if (!WaitForBytes(asio::buffer(room.data, room.size))) {
      return End(WhyFailed());
    }
    return;
  }
}

void HostConnection::EndForFault(FrameFault fault) {
  switch (fault) {
    case FrameFault::TooLong:
      return End(Cause::Oversized);
    case FrameFault::BadVersion:
      return Refuse(Verdict::OtherVersion, Cause::RefusedVersion);
    default:
      return End(Cause::Malformed);
  }
}

bool HostConnection::EndedLate() {
  // A frame, once begun, must come whole in time; between frames, the
  // peer's heartbeat at least. The introduction's deadline stands until
  // it is over.
  if (stage_ != Stage::Admitted && stage_ != Stage::Monitor) return false;
  if (reader_.HasPartial()) {
    if (waitsIdle_ && EndedIdle()) return true;
    deadline_.SetIfUnset(Clock::now() + host_.frameTime());
    return false;
  }
  if (deadline_.ClearWasExpired()) {
    // The frame that just ended came late, or the connection was quiet
    // past a limit between frames.
    End(waitsIdle_ ? QuietCause() : Cause::Late);
    return true;
  }
  // Between frames: the peer's silence, and the idle limit of a peer that
  // is not a monitor, which runs from the end of its last frame whatever
  // beats come meanwhile (a beat that arrives whole begins no frame here).
  const Clock::time_point now = Clock::now();
  if (!waitsIdle_ && stage_ == Stage::Admitted &&
      host_.limits().idleMilliseconds != 0) {
    waitsIdle_ = true;
    idleUntil_ = now + host_.idleTime();
  }
  Clock::time_point until = waitsIdle_ ? idleUntil_ : Clock::time_point::max();
  if (host_.silenceTime() != Clock::duration::zero()) {
    silenceRuns_ = true;
    until = std::min(until, now + host_.silenceTime());
  }
  if (until != Clock::time_point::max()) deadline_.Set(until);
  return false;
}

bool HostConnection::EndedIdle() {
  waitsIdle_ = false;
  if (!deadline_.ClearWasExpired()) return false;
  End(Cause::Idle);
  return true;
}

bool HostConnection::WaitForBytes(asio::mutable_buffer room) {
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (interrupted_ || closed_) return false;
  channel_->Expect(reader_.Missing());
  channel_->ReadSome(room,
                     [self = shared_from_this()](const std::error_code& failed,
                                                 std::size_t count) {
                       if (failed) return self->End(self->WhyFailed());
                       self->lastHeard_ = Clock::now();
                       if (self->silenceRuns_) {
                         // Heard in time, unless the watchdog has just
                         // cut it off.
                         self->silenceRuns_ = false;
                         if (self->deadline_.ClearWasExpired()) {
                           return self->End(self->QuietCause());
                         }
                       }
                       self->reader_.Commit(count);
                       self->Pump();
                     });
  return true;
}

bool HostConnection::Take(const Frame& frame) {
  if (frame.kind == Wire::FrameKind::Goodbye &&
      (stage_ == Stage::Admitted || stage_ == Stage::Monitor)) {
    // Its exchange leaves: this peer's last connection to end ends it.
    if (peer_ != nullptr) host_.peers().SaidGoodbye(*peer_);
    End(Cause::Ended);
    return false;
  }
  // A beat says only that the peer is there: heard already.
  if (frame.kind == Wire::FrameKind::Beat &&
      (stage_ == Stage::Admitted || stage_ == Stage::Monitor)) {
    return true;
  }
  const Wire::FrameKind expected[] = {
      Wire::FrameKind::Hello, Wire::FrameKind::Proof, Wire::FrameKind::Request};
  // A monitor sends nothing but its goodbye.
  if (stage_ == Stage::Monitor ||
      frame.kind != expected[static_cast<int>(stage_)]) {
    End(Cause::Malformed);
    return false;
  }
  switch (stage_) {
    case Stage::Hello:
      return OnHello(frame);
    case Stage::Proof:
      return OnProof(frame);
    case Stage::Admitted:
      return OnRequest(frame);
    case Stage::Monitor:
      break;
  }
  return false;
}

bool HostConnection::OnHello(const Frame& frame) {
  transcript_.joining = Wire::Hello::Of(frame);
  // A hello that does not prove itself is refused before the host spends
  // anything on it: whatever it sent, it is as silent as one that sent
  // nothing.
  Wire::Transcript hello;
  hello.joining = transcript_.joining;
  if (!host_.transport().HostProof().Holds(hello, Role::JoinHello, frame.bytes,
                                           frame.length)) {
    Refuse(Verdict::WrongProof, Cause::RefusedSecret);
    return false;
  }
  if (!host_.Proved(*this)) {
    End(Cause::Dropped);
    return false;
  }
  PeerIdentity peer;
  if (!host_.transport().PeerMayIntroduce(*channel_, peer)) {
    Refuse(Verdict::OtherUser, Cause::RefusedPeer);
    return false;
  }
  context_.processId = peer.processId;
  context_.userId = peer.userId;
  const std::size_t length =
      std::min(peer.user.size(), sizeof context_.user - 1);
  std::memcpy(context_.user, peer.user.data(), length);
  context_.user[length] = '\0';

  peerMaxBody_ = frame.maxBody;
  Wire::Hello& own = transcript_.host;
  own.maxBody = host_.maxBody();
  own.peer = host_.identity();
  std::string why;
  std::vector<unsigned char> proof;
  if (!RandomBytes(own.nonce.data(), own.nonce.size(), why) ||
      !host_.transport().HostProof().Make(transcript_, Role::Host, proof,
                                          why)) {
    End(Cause::SystemFailed);
    return false;
  }
  writer_.SetHello(own, proof.data(), proof.size());
  stage_ = Stage::Proof;
  return Send();
}

bool HostConnection::OnProof(const Frame& frame) {
  if (!host_.transport().HostProof().Holds(transcript_, Role::Join, frame.bytes,
                                           frame.length)) {
    Refuse(Verdict::WrongProof, Cause::RefusedSecret);
    return false;
  }
  // Late before it is admitted: one that the watchdog cut off as it ended
  // its introduction is neither counted nor given a place.
  if (deadline_.ClearWasExpired()) {
    End(Cause::LateIntroduction);
    return false;
  }
  // Where the system names the process, the process is the peer, whatever
  // identity it claims.
  ShareKey key{context_.processId, {}};
  if (key.first == 0) key.second = transcript_.joining.peer;
  switch (host_.Admit(*this, key)) {
    case HostLink::Admission::Admitted:
      break;
    case HostLink::Admission::Dropped:
      End(Cause::Dropped);
      return false;
    case HostLink::Admission::Full:
      Refuse(Verdict::Full, Cause::RefusedFull);
      return false;
    case HostLink::Admission::PeerFull:
      Refuse(Verdict::Full, Cause::RefusedPeerFull);
      return false;
  }
  memory_.SetShare(share.get());
  std::memcpy(context_.peer, transcript_.joining.peer.data(),
              sizeof context_.peer);
  if ((transcript_.joining.flags & Wire::kMonitorFlag) != 0) {
    return StartMonitor();
  }
  stage_ = Stage::Admitted;
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    beats_ = true;
  }
  peer_ = host_.peers().Admitted(transcript_.joining.peer, context_,
                                 context_.processId == 0 ? context_.user : "");
  reader_.Limit(host_.maxBody());
  writer_.SetVerdict(Verdict::Admitted);
  return Send();
}

bool HostConnection::StartMonitor() {
  stage_ = Stage::Monitor;
  monitor_ = true;
  // It may send its goodbye, nothing else.
  reader_.Limit(0);
  writer_.SetVerdict(Verdict::Admitted);
  // Its verdict first, then the copies, all through its queue.
  Feed({asio::buffer(writer_.first(), writer_.firstSize())}, false);
  host_.AddMonitor(shared_from_this());
  return true;
}

void HostConnection::Feed(std::initializer_list<asio::const_buffer> parts,
                          bool record) {
  std::size_t size = 0;
  for (const asio::const_buffer& part : parts) size += part.size();
  const std::lock_guard<std::mutex> lock(feedMutex_);
  if (feedEnded_) return;
  HostMemory& memory = host_.memory();
  if (record && (feedHeld_ + size > memory.MonitorQueueLimit() ||
                 size - std::min(size, Wire::kCopyFixedSize) > peerMaxBody_ ||
                 !memory.HoldForMonitor(size, false))) {
    ++feedDropped_;
    ++host_.counters.monitorDrops;
    return;
  }
  if (!record) memory.HoldForMonitor(size, true);
  Wire::Block queued = Wire::Block::Allocate(size);
  if (queued.size() != size) {
    // No memory for it: dropped as one that does not fit.
    memory.ReleaseForMonitor(size);
    ++feedDropped_;
    ++host_.counters.monitorDrops;
    return;
  }
  std::size_t at = 0;
  for (const asio::const_buffer& part : parts) {
    if (part.size() != 0)
      std::memcpy(queued.data() + at, part.data(), part.size());
    at += part.size();
  }
  feedHeld_ += size;
  queued_.push_back(std::move(queued));
  if (record) {
    Wire::PatchDropped(queued_.back().data(), feedDropped_);
    feedDropped_ = 0;
  }
  if (!flushing_) {
    flushing_ = true;
    asio::post(channel_->executor(),
               [self = shared_from_this()] { self->Flush(); });
  }
}

void HostConnection::Flush() {
  if (ended_) return;
  {
    const std::lock_guard<std::mutex> lock(feedMutex_);
    if (queued_.empty()) {
      flushing_ = false;
      return;
    }
    sending_ = std::move(queued_.front());
    queued_.pop_front();
  }
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (interrupted_ || closed_) return;
  channel_->Write(
      asio::buffer(sending_.data(), sending_.size()), asio::const_buffer(),
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        {
          // Its room goes back once it is written or will never be.
          const std::lock_guard<std::mutex> feed(self->feedMutex_);
          self->host_.memory().ReleaseForMonitor(self->sending_.size());
          self->feedHeld_ -= self->sending_.size();
          self->sending_ = Wire::Block();
        }
        if (error) return self->End(self->WhyFailed());
        self->Flush();
      });
}

bool HostConnection::OnRequest(const Frame& frame) {
  // No limit for the peer while its message is delivered.
  if (waitsIdle_ && EndedIdle()) return false;
  if (deadline_.ClearWasExpired()) {
    End(Cause::Late);
    return false;
  }
  return Deliver(frame);
}

bool HostConnection::Deliver(const Frame& frame) {
  // The name as SetName would have made it: at most 30 characters, the
  // rest zero, whatever the peer put there.
  char name[BlockMsg::kMaxNameLength + 1] = {};
  for (int i = 0; i < BlockMsg::kMaxNameLength && frame.name[i] != 0; ++i) {
    name[i] = static_cast<char>(frame.name[i]);
  }
  BlockMsg msg;
  msg.SetName(name);
  msg.data = frame.length != 0 ? frame.bytes : nullptr;
  msg.size = Util::ConvertSizeToLong(frame.length);

  if (host_.stopping()) {
    End(Cause::Stopped);
    return false;
  }
  reply_.emplace();
  Status status = Status::HandlerFailed;
  {
    // The peer waits: the watchdog beats while the delivery runs.
    const std::lock_guard<std::mutex> lock(channelMutex_);
    owing_ = true;
    lastSent_ = Clock::now();
  }
  const Clock::time_point began = Clock::now();
  loop_->delivering = std::max<Clock::rep>(began.time_since_epoch().count(), 1);
  try {
    status = host_.DeliverCarried(msg, &*reply_, &context_);
  } catch (...) {
    // The sender learns of it from the status; the exception ends here.
    ++host_.counters.handlerFailures;
    reply_.emplace();
  }
  loop_->delivering = 0;
  const Clock::time_point ended = Clock::now();
  if (ended - began >= host_.silenceTime() / 4) {
    loop_->heldUntil = ended.time_since_epoch().count();
  }
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    owing_ = false;
  }
  ++host_.counters.carried;
  peer_->carried.fetch_add(1, std::memory_order_relaxed);

  unsigned int size = 0;
  const void* blob = reply_->BlobVal(&size, 0);
  if (blob != nullptr && size > peerMaxBody_) {
    status = Status::TooLarge;
    blob = nullptr;
    size = 0;
  }
  if (host_.monitored()) {
    host_.CopyToMonitors(*peer_, frame.name, msg, status, blob, size);
  }
  writer_.SetReply(frame.id, status, blob != nullptr, blob, size);
  return Send();
}

bool HostConnection::Send(std::optional<Cause> thenEnd) {
  {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    if (beatsWriting_ != 0) {
      // After the beats, which the peer must take in time too.
      sendAfterBeat_ = true;
      endAfterBeat_ = thenEnd;
      deadline_.SetIfUnset(Clock::now() + host_.frameTime());
      return false;
    }
    writing_ = true;
    lastSent_ = Clock::now();
  }
  std::error_code failed;
  const std::size_t firstSize = writer_.firstSize();
  const std::size_t total = firstSize + writer_.secondSize();
  asio::const_buffer first(writer_.first(), firstSize);
  asio::const_buffer second(writer_.second(), writer_.secondSize());
  const std::size_t sent = channel_->WriteNow(first, second, failed);
  if (failed || sent == total) {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    writing_ = false;
  }
  if (failed) {
    End(thenEnd.value_or(WhyFailed()));
    return false;
  }
  if (sent == total) {
    if (thenEnd.has_value()) {
      End(*thenEnd);
      return false;
    }
    return true;
  }
  const std::size_t fromFirst = std::min(sent, firstSize);
  first += fromFirst;
  second += sent - fromFirst;
  // The peer must take the rest in time; the introduction's deadline
  // covers the host's hello and verdict.
  deadline_.SetIfUnset(Clock::now() + host_.frameTime());
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (interrupted_ || closed_) {
    asio::post(channel_->executor(), [self = shared_from_this(), thenEnd] {
      self->End(thenEnd.value_or(self->WhyFailed()));
    });
    return false;
  }
  channel_->Write(
      first, second,
      [self = shared_from_this(), thenEnd](const std::error_code& error,
                                           std::size_t) {
        {
          const std::lock_guard<std::mutex> written(self->channelMutex_);
          self->writing_ = false;
        }
        if (thenEnd.has_value()) return self->End(*thenEnd);
        if (error) return self->End(self->WhyFailed());
        if (self->stage_ == Stage::Admitted &&
            self->deadline_.ClearWasExpired()) {
          return self->End(Cause::Late);
        }
        self->Pump();
      });
  return false;
}

void HostConnection::Refuse(Verdict verdict, Cause cause) {
  writer_.SetVerdict(verdict);
  Send(cause);
}

void HostConnection::End(Cause cause) {
  if (ended_) return;
  ended_ = true;
  // Its peer closed it before the verdict: an introduction that ended too.
  if (cause == Cause::Ended &&
      (stage_ == Stage::Hello || stage_ == Stage::Proof)) {
    cause = Cause::Abandoned;
  }
  host_.counters.Count(cause);
  host_.Forget(*this);
  if (watched_) host_.watchdog().Unwatch(this);
  if (peer_ != nullptr) {
    // A silent peer's grace runs from when it was last heard.
    host_.peers().Ended(*peer_,
                        cause == Cause::Silent ? lastHeard_ : Clock::now());
  }
  peer_.reset();
  if (monitor_) {
    {
      const std::lock_guard<std::mutex> lock(feedMutex_);
      feedEnded_ = true;
      for (const auto& queued : queued_) {
        host_.memory().ReleaseForMonitor(queued.size());
        feedHeld_ -= queued.size();
      }
      queued_.clear();
    }
    host_.ForgetMonitor(this);
  }
  {
    // The peer learns at once that the connection is over.
    const std::lock_guard<std::mutex> lock(channelMutex_);
    closed_ = true;
    channel_->Close();
  }
  reader_.Clear();
  reply_.reset();
}

// --- HostLink ---

HostLink::HostLink(Deliver deliver, const Endpoint& endpoint,
                   const ExchangeLimits& limits, PeerObserver* observer)
    : limits_(limits),
      deliver_(std::move(deliver)),
      transport_(MakeTransport(endpoint)),
      maxBody_(static_cast<std::uint32_t>(std::min<std::size_t>(
          limits.maxMessageBytes,
          FrameReader::LargestBodyWithin(limits.maxBufferedBytes)))),
      shardCount_(limits.serveThreads != 0
                      ? std::clamp<std::size_t>(limits.serveThreads, 1, 256)
                      : std::clamp<std::size_t>(
                            std::thread::hardware_concurrency(), 4, 32)),
      memory_(limits, counters),
      watchdog_(Watchdog::PeriodFor(std::chrono::milliseconds(
          std::min({limits.frameMilliseconds, limits.introductionMilliseconds,
                    limits.peerGraceMilliseconds,
                    HeartbeatLook(limits.heartbeatMilliseconds),
                    HeartbeatLook(limits.heartbeatTimeoutMilliseconds)})))),
      peers_(std::chrono::milliseconds(limits.peerGraceMilliseconds),
             limits.maxObserverBacklog, observer,
             [this](const PeerBook::Peer& peer, Wire::PeerEventKind what,
                    std::uint8_t cause) {
               if (!monitored()) return;
               unsigned char event[Wire::kEventSize];
               Wire::PutEvent(event, peer.key.identity, peer.info.processId,
                              what, cause);
               FeedMonitors({asio::buffer(event)});
             }) {
  for (std::size_t i = 0; i < shardCount_; ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

bool HostLink::Start(std::string& error) {
  if (!RandomBytes(identity_.data(), identity_.size(), error)) return false;
  // Connections of both kinds, and the peers' processes watched through a
  // handle, stay within the files this process may open, with some left
  // for everything else.
  const std::size_t files = OpenFileLimit();
  const std::size_t usable = files > 64 ? files - 32 : files / 2;
  pendingCap_ = std::max<std::size_t>(
      1, std::min<std::size_t>(limits_.maxPendingConnections, usable / 4));
  const std::size_t watchCap =
      std::min<std::size_t>(limits_.maxProcessWatches, usable / 8);
  admittedCap_ =
      std::min<std::size_t>(limits_.maxConnections,
                            usable - std::min(usable, pendingCap_ + watchCap));
  listener_ = transport_->Listen(shards_.front()->io, error);
  if (listener_ == nullptr) return false;
  watchdog_.Watch(&memory_);
  peers_.LimitHandles(watchCap);
  peers_.Start();
  watchdog_.Watch(&peers_);
  listener_->Start(
      [this]() -> asio::io_context& {
        return shards_[nextShard_++ % shards_.size()]->io;
      },
      [this](std::unique_ptr<HostStream> channel) {
        Accepted(std::move(channel));
      });
  for (const auto& shard : shards_) {
    shard->thread = std::thread([io = &shard->io] {
      // A handler that throws (memory ran out) ends its own work, not the
      // thread.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
  return true;
}

HostStatistics HostLink::Statistics() const {
  HostStatistics s;
  s.acceptedConnections = counters.accepted;
  s.openConnections = counters.open;
  s.refusedPeers = counters.refusedPeers;
  s.refusedSecrets = counters.refusedSecrets;
  s.carriedMessages = counters.carried;
  s.handlerFailures = counters.handlerFailures;
  s.malformedFrames = counters.malformed;
  s.oversizedFrames = counters.oversized;
  s.truncatedFrames = counters.truncated;
  s.lateFrames = counters.late;
  s.droppedIntroductions = counters.dropped;
  s.lateIntroductions = counters.lateIntroductions;
  s.refusedVersions = counters.refusedVersions;
  s.refusedFull = counters.refusedFull;
  s.pendingConnections = counters.pending;
  s.memoryWaits = counters.memoryWaits;
  s.bufferedBytes = counters.buffered;
  s.monitors = monitorCount_;
  s.monitorDrops = counters.monitorDrops;
  s.refusedPeerFull = counters.refusedPeerFull;
  s.idleConnections = counters.idle;
  s.peerMemoryWaits = counters.peerMemoryWaits;
  s.monitorBytes = counters.monitorBytes;
  s.abandonedIntroductions = counters.abandoned;
  s.silentConnections = counters.silent;
  peers_.Fill(s);
  return s;
}

LoopState& HostLink::LoopOf(HostStream& channel) {
  const asio::execution_context& context =
      asio::query(channel.executor(), asio::execution::context);
  for (const auto& shard : shards_) {
    if (&shard->io == &context) return shard->state;
  }
  return shards_.front()->state;
}

void HostLink::AddMonitor(ConnectionPtr monitor) {
  // The peers present, then the end of that list, then every later event:
  // all under the book's lock, which the book's own events to monitors
  // take too, so that no join or leave falls between the list and them.
  peers_.WithPresent([&](const std::vector<const PeerBook::Peer*>& present) {
    unsigned char event[Wire::kEventSize];
    for (const PeerBook::Peer* peer : present) {
      Wire::PutEvent(event, peer->key.identity, peer->info.processId,
                     Wire::PeerEventKind::Present, 0);
      monitor->Feed({asio::buffer(event)}, true);
    }
    Wire::PutEvent(event, Wire::Identity{}, 0, Wire::PeerEventKind::Listed, 0);
    monitor->Feed({asio::buffer(event)}, true);
    const std::lock_guard<std::mutex> lock(monitorsMutex_);
    monitors_.push_back(std::move(monitor));
    monitorCount_ = monitors_.size();
  });
}

void HostLink::ForgetMonitor(const HostConnection* monitor) {
  const std::lock_guard<std::mutex> lock(monitorsMutex_);
  const auto found = std::find_if(
      monitors_.begin(), monitors_.end(),
      [monitor](const ConnectionPtr& m) { return m.get() == monitor; });
  if (found != monitors_.end()) monitors_.erase(found);
  monitorCount_ = monitors_.size();
}

void HostLink::CopyToMonitors(const PeerBook::Peer& peer,
                              const unsigned char* name, const BlockMsg& msg,
                              Status status, const void* blob,
                              std::uint32_t blobSize) {
  const auto length = static_cast<std::uint32_t>(msg.size);
  unsigned char head[Wire::kCopyFixedSize];
  Wire::PutCopyHeader(head, peer.key.identity, peer.info.processId, name,
                      status, blob != nullptr, length,
                      blob != nullptr ? blobSize : 0);
  FeedMonitors({asio::buffer(head), asio::buffer(msg.data, length),
                asio::buffer(blob, blob != nullptr ? blobSize : 0)});
}

void HostLink::FeedMonitors(std::initializer_list<asio::const_buffer> parts) {
  const std::lock_guard<std::mutex> lock(monitorsMutex_);
  for (const ConnectionPtr& monitor : monitors_) monitor->Feed(parts, true);
}

void HostLink::Accepted(std::unique_ptr<HostStream> channel) {
  channel->Spin(std::chrono::microseconds(limits_.spinMicroseconds));
  auto connection = std::make_shared<HostConnection>(*this, std::move(channel));
  ConnectionPtr dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // dropped, and so closed
    if (silent_.size() + proved_.size() >= pendingCap_) {
      // The one that has waited longest makes room, one that has not
      // proved itself first: a peer that means it proves itself in its
      // hello, and is then taken only by a flood of proved hellos.
      auto& from = silent_.empty() ? proved_ : silent_;
      HostConnection* oldest = from.front();
      dropped = oldest->shared_from_this();
      from.pop_front();
      oldest->listed = HostConnection::Listed::None;
      --counters.pending;
    }
    connection->listed = HostConnection::Listed::Silent;
    connection->place = silent_.insert(silent_.end(), connection.get());
    ++counters.pending;
  }
  if (dropped != nullptr) dropped->Drop();
  connection->Start();
}

bool HostLink::Proved(HostConnection& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (connection.listed != HostConnection::Listed::Silent) return false;
  proved_.splice(proved_.end(), silent_, connection.place);
  connection.listed = HostConnection::Listed::Proved;
  return true;
}

HostLink::Admission HostLink::Admit(HostConnection& connection,
                                    const ShareKey& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (connection.listed != HostConnection::Listed::Proved) {
    return Admission::Dropped;
  }
  if (admitted_.size() >= admittedCap_) return Admission::Full;
  SharePtr& share = shares_[key];
  if (share == nullptr) {
    share = std::make_shared<Share>();
    share->key = key;
  }
  if (share->connections >= limits_.maxPeerConnections) {
    if (share->connections == 0) shares_.erase(key);
    return Admission::PeerFull;
  }
  ++share->connections;
  connection.share = share;
  proved_.erase(connection.place);
  --counters.pending;
  connection.listed = HostConnection::Listed::Admitted;
  connection.place = admitted_.insert(admitted_.end(), &connection);
  ++counters.accepted;
  ++counters.open;
  return Admission::Admitted;
}

void HostLink::Forget(HostConnection& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (connection.listed) {
    case HostConnection::Listed::Silent:
      silent_.erase(connection.place);
      --counters.pending;
      break;
    case HostConnection::Listed::Proved:
      proved_.erase(connection.place);
      --counters.pending;
      break;
    case HostConnection::Listed::Admitted:
      admitted_.erase(connection.place);
      --counters.open;
      if (--connection.share->connections == 0) {
        shares_.erase(connection.share->key);
      }
      break;
    case HostConnection::Listed::None:
      break;
  }
  connection.listed = HostConnection::Listed::None;
}

void HostLink::Stop() {
  std::vector<ConnectionPtr> open;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
    for (auto* list : {&silent_, &proved_, &admitted_}) {
      for (HostConnection* connection : *list) {
        open.push_back(connection->shared_from_this());
      }
    }
  }
  // The observer hears of nothing that the host's end brings.
  peers_.Stop();
  if (listener_ != nullptr) listener_->Close();
  for (const ConnectionPtr& connection : open) connection->Interrupt();
  open.clear();
  // Those that wait for room go on, and see the host stop.
  memory_.ReleaseAll();
  for (const auto& shard : shards_) shard->work.reset();
  for (const auto& shard : shards_) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  if (listener_ != nullptr) {
    watchdog_.Unwatch(&memory_);
    watchdog_.Unwatch(&peers_);
  }
  {
    const std::lock_guard<std::mutex> lock(monitorsMutex_);
    monitors_.clear();
    monitorCount_ = 0;
  }
  listener_.reset();
}

}  // namespace

std::unique_ptr<HostHandle> MakeHost(Deliver deliver, const Endpoint& endpoint,
                                     const ExchangeLimits& limits,
                                     PeerObserver* observer) {
  return std::make_unique<HostLink>(std::move(deliver), endpoint, limits,
                                    observer);
}

}  // namespace ZKIPC::Net
