#include "Peers.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace ZKIPC::Net {

PeerBook::PeerBook(Clock::duration grace, std::size_t backlog,
                   PeerObserver* observer, ToMonitors toMonitors)
    : grace_(grace),
      backlog_(std::max<std::size_t>(backlog, 1)),
      observer_(observer),
      toMonitors_(std::move(toMonitors)) {}

void PeerBook::Start() {
  if (observer_ != nullptr) observing_ = std::thread([this] { Observe(); });
}

void PeerBook::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  eventsCame_.notify_all();
  if (observing_.joinable()) observing_.join();
}

PeerBook::PeerPtr PeerBook::Admitted(const Wire::Identity& identity,
                                     const ConnectionContext& context,
                                     const char* address) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Key key{identity, context.processId};
  PeerPtr& peer = peers_[key];
  if (peer != nullptr) {
    if (peer->connections++ == 0) unconnected_.erase(key);
    return peer;
  }
  peer = std::make_shared<Peer>();
  peer->key = key;
  PeerInfo& info = peer->info;
  std::memcpy(info.identity, identity.data(), identity.size());
  info.processId = context.processId;
  info.userId = context.userId;
  std::memcpy(info.user, context.user, sizeof info.user);
  std::strncpy(info.address, address, sizeof info.address - 1);
  info.sinceMilliseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  peer->joinedAs = ++joined_;
  peer->connections = 1;
  peer->process = WatchLocked(context.processId);
  QueueLocked(peer, true, PeerLeaveCause::Goodbye);
  toMonitors_(*peer, Wire::PeerEventKind::Joined, 0);
  return peer;
}

std::shared_ptr<ProcessWatch> PeerBook::WatchLocked(std::uint32_t processId) {
  if (processId == 0) return nullptr;
  const auto found = watches_.find(processId);
  if (found != watches_.end()) {
    std::shared_ptr<ProcessWatch> shared = found->second.lock();
    // One that ended watched a process whose id the system gave again.
    if (shared != nullptr && !shared->HasEnded()) return shared;
  }
  if (handles_ >= maxHandles_ || watches_.size() >= 2 * maxHandles_) {
    // Those no peer holds any more go; then the handles are counted again.
    handles_ = 0;
    for (auto it = watches_.begin(); it != watches_.end();) {
      const std::shared_ptr<ProcessWatch> held = it->second.lock();
      if (held == nullptr) {
        it = watches_.erase(it);
        continue;
      }
      if (held->HoldsHandle()) ++handles_;
      ++it;
    }
  }
  const bool holdHandle = handles_ < maxHandles_;
  std::shared_ptr<ProcessWatch> watch =
      ProcessWatch::Open(processId, holdHandle);
  if (watch == nullptr) return nullptr;
  if (watch->HoldsHandle()) {
    ++handles_;
  } else if (!holdHandle) {
    ++unheldWatches_;
  }
  watches_[processId] = watch;
  return watch;
}

void PeerBook::SaidGoodbye(Peer& peer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  peer.saidGoodbye = true;
}

void PeerBook::ConnectionEnded(Peer& peer, Clock::time_point lastHeard) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!peer.present || --peer.connections != 0) return;
  const auto found = peers_.find(peer.key);
  if (found == peers_.end()) return;  // a present peer is always listed
  const PeerPtr held = found->second;
  if (peer.saidGoodbye) return LeaveLocked(held, PeerLeaveCause::Goodbye);
  if (peer.process != nullptr && peer.process->HasEnded()) {
    return LeaveLocked(held, PeerLeaveCause::ProcessGone);
  }
  peer.lastEnded = lastHeard;
  unconnected_.emplace(peer.key, held);
}

void PeerBook::ExpireBy(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = unconnected_.begin(); it != unconnected_.end();) {
    const PeerPtr peer = it->second;
    ++it;
    if (peer->process != nullptr && peer->process->HasEnded()) {
      LeaveLocked(peer, PeerLeaveCause::ProcessGone);
    } else if (now - peer->lastEnded >= grace_) {
      LeaveLocked(peer, PeerLeaveCause::Silence);
    }
  }
}

void PeerBook::LeaveLocked(const PeerPtr& peer, PeerLeaveCause cause) {
  peer->present = false;
  // Nothing more to watch: a peer that waits for the observer holds no
  // file of the system.
  peer->process.reset();
  unconnected_.erase(peer->key);
  peers_.erase(peer->key);
  ++left_;
  QueueLocked(peer, false, cause);
  toMonitors_(*peer, Wire::PeerEventKind::Left,
              static_cast<std::uint8_t>(cause));
}

void PeerBook::QueueLocked(const PeerPtr& peer, bool joined,
                           PeerLeaveCause cause) {
  if (observer_ == nullptr || stopping_) return;
  if (missed_) {
    // The observer reads every peer again before it hears of any more.
    ++droppedEvents_;
    return;
  }
  if (joined) {
    peer->joinWaits = true;
  } else {
    peer->leaveWaits = true;
    peer->leftFor = cause;
  }
  if (peer->queued) return;
  if (queue_.size() >= backlog_) {
    ++droppedEvents_;
    peer->joinWaits = peer->leaveWaits = false;
    DropQueuedLocked();
    missed_ = true;
    eventsCame_.notify_one();
    return;
  }
  peer->queued = true;
  queue_.push_back(peer);
  if (queue_.size() == 1) eventsCame_.notify_one();
}

void PeerBook::DropQueuedLocked() {
  for (const PeerPtr& peer : queue_) {
    droppedEvents_ +=
        (peer->joinWaits ? 1U : 0U) + (peer->leaveWaits ? 1U : 0U);
    peer->queued = peer->joinWaits = peer->leaveWaits = false;
  }
  queue_.clear();
}

void PeerBook::Observe() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    eventsCame_.wait(
        lock, [this] { return stopping_ || missed_ || !queue_.empty(); });
    if (stopping_) return;
    // What the peer is now; a peer that left carries what it carried.
    PeerInfo info;
    bool missed = false;
    bool joined = false;
    bool left = false;
    PeerLeaveCause cause = PeerLeaveCause::Goodbye;
    if (missed_) {
      missed_ = false;
      missed = true;
    } else {
      const PeerPtr peer = std::move(queue_.front());
      queue_.pop_front();
      info = peer->info;
      info.carriedMessages = peer->carried;
      info.connections = peer->connections;
      joined = peer->joinWaits;
      left = peer->leaveWaits;
      cause = peer->leftFor;
      peer->queued = peer->joinWaits = peer->leaveWaits = false;
    }
    lock.unlock();
    // As a handler's: a call that throws is counted, and the host goes on.
    const auto call = [this](auto&& what) {
      try {
        what();
      } catch (...) {
        ++observerFailures_;
      }
    };
    if (missed) call([this] { observer_->OnPeerEventsMissed(); });
    if (joined) call([&] { observer_->OnPeerJoined(info); });
    if (left) call([&] { observer_->OnPeerLeft(info, cause); });
    lock.lock();
  }
}

std::vector<PeerInfo> PeerBook::List() const {
  std::vector<std::pair<std::uint64_t, PeerInfo>> listed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    listed.reserve(peers_.size());
    for (const auto& [identity, peer] : peers_) {
      PeerInfo info = peer->info;
      info.carriedMessages = peer->carried;
      info.connections = peer->connections;
      listed.emplace_back(peer->joinedAs, info);
    }
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerInfo> peers;
  peers.reserve(listed.size());
  for (const auto& entry : listed) peers.push_back(entry.second);
  return peers;
}

void PeerBook::WithPresent(
    const std::function<void(const std::vector<const Peer*>&)>& with) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const Peer*> present;
  present.reserve(peers_.size());
  for (const auto& entry : peers_) present.push_back(entry.second.get());
  std::sort(present.begin(), present.end(), [](const Peer* a, const Peer* b) {
    return a->joinedAs < b->joinedAs;
  });
  with(present);
}

void PeerBook::Fill(HostStatistics& statistics) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  statistics.peers = peers_.size();
  statistics.joinedPeers = joined_;
  statistics.leftPeers = left_;
  statistics.droppedPeerEvents = droppedEvents_;
  statistics.observerFailures = observerFailures_;
  statistics.unheldProcessWatches = unheldWatches_;
}

}  // namespace ZKIPC::Net
