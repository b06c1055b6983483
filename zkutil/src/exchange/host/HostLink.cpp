/*
 * Runs the host as a whole: it sizes the limits, listens, deals accepted connections round a fixed
 * set of event loops and passes copies of messages and peer events to monitors. The constructor
 * makes the parts and the loops; Start opens the listener and then starts the loops' threads. An
 * accepted stream becomes a connection on its loop, and starts if admission lets it in. Monitors
 * are listed under their own mutex, with an atomic count beside the list that can be read without
 * it. Stop takes everything down in a fixed order.
 */
#include "HostLink.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "Crypto.h"
#include "HostConnection.h"

namespace ZKIPC::Net {

namespace {

// A time limit of heartbeats for the watchdog's period; 0 is none.
std::uint32_t HeartbeatLook(std::uint32_t milliseconds) {
  // A limit that is off becomes the largest value, so that std::min passes over it: 500 and 0 give
  // 500, where a plain 0 would win.
  return milliseconds != 0 ? milliseconds
                           : std::numeric_limits<std::uint32_t>::max();
}

HostMemory::Limits MemoryLimits(const ExchangeLimits& limits) {
  HostMemory::Limits memory;
  memory.total = limits.maxBufferedBytes;
  memory.perPeer = limits.maxPeerBufferedBytes;
  memory.monitors = limits.maxMonitorBytes;
  return memory;
}

// A set count is held to 1 to 256. With 0 the processor count decides, held to 4 to 32: 64 gives
// 32, and an unknown count, which the library reports as 0, gives 4.
std::size_t ShardCount(const ExchangeLimits& limits) {
  return limits.serveThreads != 0
             ? std::clamp<std::size_t>(limits.serveThreads, 1, 256)
             : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4,
                                       32);
}

}  // namespace

HostLink::HostLink(DeliveryFunction deliver, const Endpoint& endpoint,
                   const ExchangeLimits& limits, PeerObserver* observer)
    : limits_(limits),
      deliver_(std::move(deliver)),
      transport_(MakeTransport(endpoint)),
      maxBody_(static_cast<std::uint32_t>(std::min<std::size_t>(
          limits.maxMessageBytes,
          Wire::FrameReader::LargestBodyWithin(limits.maxBufferedBytes)))),
      lookPeriod_(Watchdog::PeriodFor(std::chrono::milliseconds(
          std::min({limits.frameMilliseconds, limits.introductionMilliseconds,
                    limits.peerGraceMilliseconds,
                    HeartbeatLook(limits.heartbeatMilliseconds),
                    HeartbeatLook(limits.heartbeatTimeoutMilliseconds)})))),
      memory_(MemoryLimits(limits), counters_),
      admission_(counters_, limits.maxPeerConnections),
      watchdog_(Watchdog::PeriodFor(std::chrono::milliseconds(
          std::min({limits.peerGraceMilliseconds,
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
  const std::size_t shards = ShardCount(limits);
  for (std::size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

bool HostLink::Start(std::string& error) {
  if (!RandomBytes(identity_.data(), identity_.size(), error)) return false;
  // Connections of both kinds, and the peers' processes watched through a
  // handle, stay within the files this process may open, with some left
  // for everything else.
  const std::size_t files = OpenFileLimit();
  // With 1024 files, 992 are usable; with 64 or fewer, half of them.
  const std::size_t usable = files > 64 ? files - 32 : files / 2;
  const std::size_t pendingCap = std::max<std::size_t>(
      1, std::min<std::size_t>(limits_.maxPendingConnections, usable / 4));
  const std::size_t watchCap =
      std::min<std::size_t>(limits_.maxProcessWatches, usable / 8);
  // This limit gets what the other two leave: 992 less 248 and 124 is 620, if the configured
  // limits are no lower. The inner minimum keeps the unsigned subtraction from wrapping: with
  // usable at 0, pendingCap is still 1.
  admission_.Limit(
      pendingCap,
      std::min<std::size_t>(limits_.maxConnections,
                            usable - std::min(usable, pendingCap + watchCap)));
  listener_ = transport_->Listen(shards_.front()->io, error);
  if (listener_ == nullptr) return false;
  started_ = true;
  watchdog_.Watch(&clockwork_);
  peers_.LimitHandles(watchCap);
  peers_.Start();
  watchdog_.Watch(&peers_);
  // The first function picks the loop for a new connection, in turn: with 4 loops, the fifth goes
  // to the first again. The second takes the accepted stream.
  listener_->Start(
      [this]() -> asio::io_context& {
        return shards_[nextShard_++ % shards_.size()]->io;
      },
      [this](std::unique_ptr<HostStream> channel) {
        Accepted(std::move(channel));
      });
  // The threads come last, so that no handler runs on a loop before the caps, the watches and the
  // listener are in place.
  for (const auto& shard : shards_) {
    shard->thread = std::thread([io = &shard->io] {
      // A handler that throws (memory ran out) ends its own work, not the
      // thread.
      for (;;) {
        try {
          // Returns normally once Stop has let the work guard go and no handler is left. After an
          // exception it is called again without a restart, which Asio allows.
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
  counters_.Fill(s);
  s.monitors = monitorCount_;
  peers_.Fill(s);
  return s;
}

void HostLink::Clockwork::ExpireBy(Clock::time_point now) {
  host_.memory_.ExpireBy(now);
  for (const auto& shard : host_.shards_) {
    shard->held.BeatIfHeld(now, host_.heartbeatTime());
  }
}

HostLink::Shard& HostLink::ShardOf(HostStream& channel) {
  const asio::execution_context& context =
      asio::query(channel.executor(), asio::execution::context);
  for (const auto& shard : shards_) {
    // The loops are told apart by the address of their context; a stream that matches none is
    // given the first.
    if (&shard->io == &context) return *shard;
  }
  return *shards_.front();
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
      monitor->Feed({asio::buffer(event)});
    }
    Wire::PutEvent(event, Wire::Identity{}, 0, Wire::PeerEventKind::Listed, 0);
    monitor->Feed({asio::buffer(event)});
    // Taken inside the book's lock. Code that holds monitorsMutex_ must therefore not call into
    // the book, or two threads could wait for each other.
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
  // Without a blob its size counts as 0 here and in the parts below, whatever blobSize says, so
  // that the header agrees with the bytes that follow.
  Wire::PutCopyHeader(head, peer.key.identity, peer.info.processId, name,
                      status, blob != nullptr, length,
                      blob != nullptr ? blobSize : 0);
  FeedMonitors({asio::buffer(head), asio::buffer(msg.data, length),
                asio::buffer(blob, blob != nullptr ? blobSize : 0)});
}

void HostLink::FeedMonitors(std::initializer_list<asio::const_buffer> parts) {
  // Held over the whole round, so that the listed monitors are fed the records in the same order.
  const std::lock_guard<std::mutex> lock(monitorsMutex_);
  for (const ConnectionPtr& monitor : monitors_) monitor->Feed(parts);
}

void HostLink::Accepted(std::unique_ptr<HostStream> channel) {
  channel->Spin(std::chrono::microseconds(limits_.spinMicroseconds));
  // Looked up before the move below, which leaves channel empty.
  Shard& shard = ShardOf(*channel);
  auto connection =
      std::make_shared<HostConnection>(*this, std::move(channel), shard.held);
  // Once the host stops, a new one is closed as it goes.
  if (!admission_.Enter(*connection)) return;
  connection->Start();
}

void HostLink::Stop() {
  if (stopping_.exchange(true)) return;
  // The observer hears of nothing that the host's end brings.
  peers_.Stop();
  if (listener_ != nullptr) listener_->Close();
  admission_.Close();
  // Those that wait for room go on, and see the host stop.
  memory_.ReleaseAll();
  // Without its guard a loop returns when its last handler is done. The guards all go before the
  // first join, so that the loops wind down side by side. Stop must not run on a loop's thread,
  // which cannot join itself.
  for (const auto& shard : shards_) shard->work.reset();
  for (const auto& shard : shards_) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  if (started_) {
    watchdog_.Unwatch(&clockwork_);
    watchdog_.Unwatch(&peers_);
  }
  {
    const std::lock_guard<std::mutex> lock(monitorsMutex_);
    monitors_.clear();
    monitorCount_ = 0;
  }
  // Only after the joins, as handlers on the loops may use the listener until then.
  listener_.reset();
}

std::unique_ptr<HostHandle> MakeHost(DeliveryFunction deliver,
                                     const Endpoint& endpoint,
                                     const ExchangeLimits& limits,
                                     PeerObserver* observer) {
  return std::make_unique<HostLink>(std::move(deliver), endpoint, limits,
                                    observer);
}

}  // namespace ZKIPC::Net
