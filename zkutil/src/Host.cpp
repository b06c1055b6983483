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
// the next frame: a round trip costs the host one wake-up, one read and
// one write, and no other thread is woken or locked for it (a context with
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
// Time limits: a connection's Deadline says by when what it waits for must
// be over (the introduction from accept on, a frame once its first bytes
// came, a reply being written); the watchdog interrupts a connection whose
// moment passed (Watchdog.h). No deadline runs while a delivery does, nor
// between frames.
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
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
    }
  }
};

class HostConnection;
using ConnectionPtr = std::shared_ptr<HostConnection>;

// The memory of all the frames of a host (see the file comment). A large
// frame's reservation covers its whole buffer; blocks in the pool count
// against the budget too, and leave it first when a reservation needs
// room.
class HostMemory final : public Wire::FrameMemory, public Watched {
 public:
  HostMemory(std::size_t limit, Counters& counters)
      : limit_(limit), counters_(counters) {}
  ~HostMemory() override {
    for (auto& kept : pool_) counters_.buffered -= kept.first;
  }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  bool Reserve(std::size_t size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (reserved_ + pooled_ + size > limit_ && !pool_.empty()) {
      // The largest first: the fewest blocks for the room.
      DropLocked(std::prev(pool_.end()));
    }
    if (reserved_ + pooled_ + size > limit_) return false;
    reserved_ += size;
    return true;
  }

  void Unreserve(std::size_t size) override {
    std::vector<ConnectionPtr> woken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reserved_ -= size;
      TakeWaitersLocked(woken);
    }
    Wake(woken);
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
  // stops (try again).
  bool WaitUnless(std::uint64_t generation, ConnectionPtr connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || closed_) return false;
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
  Counters& counters_;
  std::mutex mutex_;
  std::size_t reserved_ = 0;
  std::size_t pooled_ = 0;
  std::multimap<std::size_t, Kept> pool_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::vector<ConnectionPtr> waiting_;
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
  HostConnection(HostLink& host, std::unique_ptr<Channel> channel);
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
    if (deadline_.ExpireBy(now)) Interrupt();
  }

  // The most a monitor's queue holds; past it copies are dropped.
  static constexpr std::size_t kMonitorQueueBytes = std::size_t{8} << 20;

  // The host's lists: where the connection stands, under the host's lock.
  // Pending connections are Silent until a hello proved them, then Proved.
  enum class Listed { Silent, Proved, Admitted, None };
  Listed listed = Listed::None;
  std::list<HostConnection*>::iterator place;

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
  // if so.
  bool EndedLate();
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
  // Why the calls of an interrupted connection failed.
  Cause WhyInterrupted() const;
  Cause WhyFailed() const;
  // The one end of a connection: counts `cause` and lets everything go.
  void End(Cause cause);

  HostLink& host_;
  std::unique_ptr<Channel> channel_;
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
  // A monitor's queue: under feedMutex_ but `sending`, which only its
  // event loop touches.
  std::mutex feedMutex_;
  std::vector<unsigned char> queued_;
  std::vector<unsigned char> sending_;
  std::uint32_t feedDropped_ = 0;
  bool flushing_ = false;
  bool feedEnded_ = false;
  bool watched_ = false;
  bool ended_ = false;
  std::atomic<bool> dropped_{false};
  // Interrupt and the connection's own steps, which it must not race.
  mutable std::mutex channelMutex_;
  bool interrupted_ = false;
  bool closed_ = false;
};

class HostLink final : public Link {
 public:
  HostLink(Deliver deliver, const Endpoint& endpoint,
           const ExchangeLimits& limits, PeerObserver* observer);
  ~HostLink() override { Stop(); }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Start(std::string& error) override;
  Status Carry(const BlockMsg&, Reply*) override { return Status::NoMaster; }
  void Leave() override { Stop(); }
  std::string ServedEndpoint() const override { return transport_->Served(); }
  HostStatistics Statistics() const override;
  std::vector<PeerInfo> Peers() const override { return peers_.List(); }

  // For the connections.
  Status DeliverCarried(const BlockMsg& msg, Reply* reply,
                        const ConnectionContext* context) {
    return deliver_(msg, reply, context);
  }
  // Moves `connection` from the pending list to the admitted one: Admitted,
  // Dropped when it is no longer pending, or Full.
  enum class Admission { Admitted, Dropped, Full };
  Admission Admit(HostConnection& connection);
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

  Counters counters;

 private:
  void Stop();
  // Queues the record of `parts` for each monitor.
  void FeedMonitors(std::initializer_list<asio::const_buffer> parts);
  // On the event loop, for each accepted connection.
  void Accepted(std::unique_ptr<Channel> channel);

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
};

void HostMemory::Release(const HostConnection* connection) {
  ConnectionPtr woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(
        waiting_.begin(), waiting_.end(),
        [connection](const ConnectionPtr& c) { return c.get() == connection; });
    if (it == waiting_.end()) return;
    woken = std::move(*it);
    waiting_.erase(it);
  }
  woken->Resume();
}

void HostMemory::Wake(std::vector<ConnectionPtr>& woken) {
  for (const ConnectionPtr& connection : woken) connection->Resume();
}

// --- HostConnection ---

HostConnection::HostConnection(HostLink& host, std::unique_ptr<Channel> channel)
    : host_(host),
      channel_(std::move(channel)),
      // Nothing but the introduction until it is admitted.
      reader_(0, &host.memory()) {}

HostConnection::~HostConnection() {
  // Only when the host's context went with a handler that held it.
  if (!ended_) {
    host_.Forget(*this);
    if (watched_) host_.watchdog().Unwatch(this);
  }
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
  asio::post(channel_->executor(),
             [self = shared_from_this()] { self->Pump(); });
}

Cause HostConnection::WhyInterrupted() const {
  if (host_.stopping()) return Cause::Stopped;
  if (dropped_) return Cause::Dropped;
  if (deadline_.Expired()) {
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
      if (host_.memory().WaitUnless(generation, shared_from_this())) return;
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
  // A frame, once begun, must come whole in time; between frames nothing
  // is bounded. The introduction's deadline stands until it is over.
  if (stage_ != Stage::Admitted) return false;
  if (reader_.HasPartial()) {
    deadline_.SetIfUnset(Clock::now() + host_.frameTime());
    return false;
  }
  if (!deadline_.ClearWasExpired()) return false;
  End(Cause::Late);
  return true;
}

bool HostConnection::WaitForBytes(asio::mutable_buffer room) {
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (interrupted_ || closed_) return false;
  channel_->ReadSome(room,
                     [self = shared_from_this()](const std::error_code& failed,
                                                 std::size_t count) {
                       if (failed) return self->End(self->WhyFailed());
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
  switch (host_.Admit(*this)) {
    case HostLink::Admission::Admitted:
      break;
    case HostLink::Admission::Dropped:
      End(Cause::Dropped);
      return false;
    case HostLink::Admission::Full:
      Refuse(Verdict::Full, Cause::RefusedFull);
      return false;
  }
  std::memcpy(context_.peer, transcript_.joining.peer.data(),
              sizeof context_.peer);
  if ((transcript_.joining.flags & Wire::kMonitorFlag) != 0) {
    return StartMonitor();
  }
  stage_ = Stage::Admitted;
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
  if (record && (queued_.size() + size > kMonitorQueueBytes ||
                 size - std::min(size, Wire::kCopyFixedSize) > peerMaxBody_)) {
    ++feedDropped_;
    ++host_.counters.monitorDrops;
    return;
  }
  const std::size_t at = queued_.size();
  for (const asio::const_buffer& part : parts) {
    const auto* bytes = static_cast<const unsigned char*>(part.data());
    queued_.insert(queued_.end(), bytes, bytes + part.size());
  }
  if (record) {
    Wire::PatchDropped(queued_.data() + at, feedDropped_);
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
    sending_.swap(queued_);
    queued_.clear();
  }
  const std::lock_guard<std::mutex> lock(channelMutex_);
  if (interrupted_ || closed_) return;
  channel_->Write(
      asio::buffer(sending_), asio::const_buffer(),
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        if (error) return self->End(self->WhyFailed());
        self->Flush();
      });
}

bool HostConnection::OnRequest(const Frame& frame) {
  // No limit for the peer while its message is delivered.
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
  try {
    status = host_.DeliverCarried(msg, &*reply_, &context_);
  } catch (...) {
    // The sender learns of it from the status; the exception ends here.
    ++host_.counters.handlerFailures;
    reply_.emplace();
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
  std::error_code failed;
  const std::size_t firstSize = writer_.firstSize();
  const std::size_t total = firstSize + writer_.secondSize();
  asio::const_buffer first(writer_.first(), firstSize);
  asio::const_buffer second(writer_.second(), writer_.secondSize());
  const std::size_t sent = channel_->WriteNow(first, second, failed);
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
  channel_->Write(first, second,
                  [self = shared_from_this(), thenEnd](
                      const std::error_code& error, std::size_t) {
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
  host_.counters.Count(cause);
  host_.Forget(*this);
  if (watched_) host_.watchdog().Unwatch(this);
  if (peer_ != nullptr) host_.peers().Ended(*peer_);
  peer_.reset();
  if (monitor_) {
    {
      const std::lock_guard<std::mutex> lock(feedMutex_);
      feedEnded_ = true;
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
    : Link(false),
      limits_(limits),
      deliver_(std::move(deliver)),
      transport_(MakeTransport(endpoint)),
      maxBody_(static_cast<std::uint32_t>(std::min<std::size_t>(
          limits.maxMessageBytes,
          FrameReader::LargestBodyWithin(limits.maxBufferedBytes)))),
      shardCount_(limits.serveThreads != 0
                      ? std::clamp<std::size_t>(limits.serveThreads, 1, 256)
                      : std::clamp<std::size_t>(
                            std::thread::hardware_concurrency(), 4, 32)),
      memory_(limits.maxBufferedBytes, counters),
      watchdog_(Watchdog::PeriodFor(std::chrono::milliseconds(
          std::min({limits.frameMilliseconds, limits.introductionMilliseconds,
                    limits.peerGraceMilliseconds})))),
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
  // Connections of both kinds stay within the files this process may
  // open, with some left for everything else.
  const std::size_t files = OpenFileLimit();
  const std::size_t usable = files > 64 ? files - 32 : files / 2;
  pendingCap_ = std::max<std::size_t>(
      1, std::min<std::size_t>(limits_.maxPendingConnections, usable / 4));
  admittedCap_ = std::min<std::size_t>(limits_.maxConnections,
                                       usable - std::min(usable, pendingCap_));
  listener_ = transport_->Listen(shards_.front()->io, error);
  if (listener_ == nullptr) return false;
  watchdog_.Watch(&memory_);
  peers_.Start();
  watchdog_.Watch(&peers_);
  listener_->Start(
      [this]() -> asio::io_context& {
        return shards_[nextShard_++ % shards_.size()]->io;
      },
      [this](std::unique_ptr<Channel> channel) {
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
  peers_.Fill(s);
  return s;
}

void HostLink::AddMonitor(ConnectionPtr monitor) {
  const std::lock_guard<std::mutex> lock(monitorsMutex_);
  monitors_.push_back(std::move(monitor));
  monitorCount_ = monitors_.size();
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

void HostLink::Accepted(std::unique_ptr<Channel> channel) {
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

HostLink::Admission HostLink::Admit(HostConnection& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (connection.listed != HostConnection::Listed::Proved) {
    return Admission::Dropped;
  }
  if (admitted_.size() >= admittedCap_) return Admission::Full;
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

std::unique_ptr<Link> MakeHost(Deliver deliver, const Endpoint& endpoint,
                               const ExchangeLimits& limits,
                               PeerObserver* observer) {
  return std::make_unique<HostLink>(std::move(deliver), endpoint, limits,
                                    observer);
}

}  // namespace ZKIPC::Net
