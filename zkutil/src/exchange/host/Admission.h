// The host's lists of connections, under one lock: those introducing
// themselves (pending: silent until a hello proved them, then proved) and
// the admitted, with each peer's share of them. When the pending list is
// full, the connection that has waited longest goes, one that has not
// proved itself first: a peer that means it proves itself in its hello,
// and is then taken only by a flood of proved hellos. Admitted
// connections are capped in all and per peer.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_ADMISSION_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_ADMISSION_H_

#include <cstddef>
#include <list>
#include <map>
#include <mutex>

#include "HostCounters.h"
#include "HostMemory.h"

namespace ZKIPC::Net {

// A connection as the lists hold it. Drop and Stop come from any thread,
// under the lists' lock: they only post to the connection's own loop.
class Listed {
 public:
  Listed() = default;
  virtual ~Listed() = default;
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

  // Ends it: a newer connection takes its place; the host stops.
  virtual void Drop() = 0;
  virtual void Stop() = 0;

  // Its peer's share once admitted; read on its loop once admitted.
  const SharePtr& share() const { return share_; }

 private:
  friend class Admission;
  enum class List { Silent, Proved, Admitted, None };
  List list_ = List::None;
  std::list<Listed*>::iterator place_;
  SharePtr share_;
};

class Admission {
 public:
  Admission(HostCounters& counters, std::size_t maxPeerConnections)
      : counters_(counters), maxPeerConnections_(maxPeerConnections) {}
  ~Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // At most `pending` introducing themselves, `admitted` admitted.
  void Limit(std::size_t pending, std::size_t admitted);

  // Lists a new connection as silent, dropping the oldest pending one
  // when the list is full; false once the host stops.
  bool Enter(Listed& connection);
  // Moves `connection`, whose hello proved it, among the proved; false
  // when it is no longer pending (a newer one took its place).
  bool Proved(Listed& connection);
  // Moves `connection`, of the peer `key`, from the pending list to the
  // admitted and gives it its peer's share: Admitted, Dropped when it is
  // no longer pending, Full, or PeerFull when its peer has as many as it
  // may.
  enum class Result { Admitted, Dropped, Full, PeerFull };
  Result Admit(Listed& connection, const ShareKey& key);
  // Takes `connection` off the lists, when it ends.
  void Forget(Listed& connection);
  // Stops every listed connection and lets none in from now on.
  void Close();

 private:
  HostCounters& counters_;
  const std::size_t maxPeerConnections_;
  std::mutex mutex_;
  bool closed_ = false;
  std::size_t pendingCap_ = 1;
  std::size_t admittedCap_ = 0;
  // Pending, oldest first: silent ones, and those whose hello proved them.
  std::list<Listed*> silent_;
  std::list<Listed*> proved_;
  std::list<Listed*> admitted_;
  // The peers' shares, while they have admitted connections.
  std::map<ShareKey, SharePtr> shares_;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_ADMISSION_H_
