// A host's peers: the joined exchanges behind its connections, each known
// by the identity it introduces itself with on every connection
// (Frames.h). A joined process opens and closes pooled connections as it
// likes, so a connection that ends says little; the book decides when a
// peer has left:
// - at once when it said goodbye (its exchange left) and its last
//   connection ended;
// - when its last connection ended and its process is gone, where the
//   system names the process (unix:, pipe:);
// - else when none of its connections came back within the grace period.
// The connections tell the book at admission and at their end only, and
// count their messages on the peer; the watchdog looks at the peers
// without connections a few times a second.
//
// The observer hears of joins and leaves on a thread of the book's own,
// so that an observer that takes long never holds up a connection. What
// waits for it is bounded by peers, not by events: a peer waits in the
// queue once, with its join, its leave or both, so that a peer that came
// and went before the observer got to it still brings the observer both
// (its messages may have reached the clients). Past the bound the queue
// is dropped and the observer told that it missed events, and reads the
// peers again (Exchange::Peers), as a reader of inotify rescans on
// IN_Q_OVERFLOW. The monitors hear of joins and leaves at once, in order
// with the copies of the messages (through `toMonitors`).
#ifndef ZKUTIL_SRC_PEERS_H_
#define ZKUTIL_SRC_PEERS_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Frames.h"
#include "ProcessWatch.h"
#include "Watchdog.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

class PeerBook final : public Watched {
 public:
  // A peer is its identity and, where the system names it, its process:
  // a process that claims another's identity is a peer of its own, so
  // that it neither takes over nor keeps alive one that left.
  struct Key {
    Wire::Identity identity{};
    std::uint32_t processId = 0;
    bool operator<(const Key& other) const {
      return identity != other.identity ? identity < other.identity
                                        : processId < other.processId;
    }
  };

  // One peer, shared by its connections while they live.
  struct Peer {
    PeerInfo info;
    Key key;
    std::atomic<std::uint64_t> carried{0};
    // The rest under the book's lock.
    std::uint64_t joinedAs = 0;  // the order of joins
    std::uint32_t connections = 0;
    bool saidGoodbye = false;
    bool present = true;  // false once it left
    Clock::time_point lastEnded;
    // Shared by the peers of one process, while present.
    std::shared_ptr<ProcessWatch> process;
    // What waits for the observer: the peer is in the queue once.
    bool queued = false;
    bool joinWaits = false;
    bool leaveWaits = false;
    PeerLeaveCause leftFor = PeerLeaveCause::Goodbye;
  };
  using PeerPtr = std::shared_ptr<Peer>;

  // Tells the monitors of a join (cause 0) or a leave.
  using ToMonitors = std::function<void(
      const Peer& peer, Wire::PeerEventKind what, std::uint8_t cause)>;

  // At most `backlog` peers wait for the observer.
  PeerBook(Clock::duration grace, std::size_t backlog, PeerObserver* observer,
           ToMonitors toMonitors);
  ~PeerBook() override { Stop(); }
  PeerBook(const PeerBook&) = delete;
  PeerBook& operator=(const PeerBook&) = delete;

  // How many processes it may watch through a handle each; before Start.
  void LimitHandles(std::size_t most) { maxHandles_ = most; }
  // Starts the observer's thread, if there is an observer.
  void Start();
  // Ends it: the call in progress ends, the rest is dropped.
  void Stop();

  // A connection of the peer `identity` was admitted; the peer it belongs
  // to. `context` names it as the system does, `address` is its transport
  // address where the system names no process.
  PeerPtr Admitted(const Wire::Identity& identity,
                   const ConnectionContext& context, const char* address);
  // The peer said goodbye on one of its connections.
  void SaidGoodbye(Peer& peer);
  // One of its connections ended; the peer was last heard on it at
  // `lastHeard`, from which its grace runs if it was the last.
  void ConnectionEnded(Peer& peer, Clock::time_point lastHeard = Clock::now());

  std::vector<PeerInfo> List() const;
  // Calls `with` with the peers present, in the order they joined, under
  // the book's lock: no join or leave reaches the monitors meanwhile.
  void WithPresent(
      const std::function<void(const std::vector<const Peer*>&)>& with) const;
  void Fill(HostStatistics& statistics) const;

  // From the watchdog: the peers without connections whose process is
  // gone or whose grace ran out have left.
  void ExpireBy(Clock::time_point now) override;

 private:
  // Under the lock.
  void LeaveLocked(const PeerPtr& peer, PeerLeaveCause cause);
  void QueueLocked(const PeerPtr& peer, bool joined, PeerLeaveCause cause);
  // Empties the queue, counting what it held as dropped.
  void DropQueuedLocked();
  void Observe();
  // The watch of the process `processId`: the one its other peers share,
  // else a new one, through a handle while fewer than maxHandles_ are
  // held.
  std::shared_ptr<ProcessWatch> WatchLocked(std::uint32_t processId);

  const Clock::duration grace_;
  const std::size_t backlog_;
  PeerObserver* const observer_;
  const ToMonitors toMonitors_;
  mutable std::mutex mutex_;
  std::map<Key, PeerPtr> peers_;
  // Those without connections, which the watchdog looks at.
  std::map<Key, PeerPtr> unconnected_;
  // The processes watched, each while a peer of it is listed.
  std::map<std::uint32_t, std::weak_ptr<ProcessWatch>> watches_;
  std::size_t maxHandles_ = 1024;
  // At least the handles that the watches in watches_ hold: counted again
  // once it reaches maxHandles_.
  std::size_t handles_ = 0;
  std::uint64_t unheldWatches_ = 0;
  std::uint64_t joined_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t droppedEvents_ = 0;
  std::atomic<std::uint64_t> observerFailures_{0};
  std::deque<PeerPtr> queue_;
  // The observer is to be told that it missed events; until then none is
  // queued.
  bool missed_ = false;
  std::condition_variable eventsCame_;
  bool stopping_ = false;
  std::thread observing_;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PEERS_H_
