// What an Exchange holds: its offices, the lock of its delivery rule
// (ZKIPC.cpp), and its host or its carrier when it hosts or joins
// (Link.cpp).
#ifndef ZKUTIL_SRC_EXCHANGE_STATE_H_
#define ZKUTIL_SRC_EXCHANGE_STATE_H_

#include <memory>
#include <mutex>
#include <vector>

#include "Link.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC {

struct Exchange::State {
  std::mutex mutex;
  std::vector<PostOffice*> offices;  // in the order they joined
  // One of them at most, set once, by Host or Join, before the offices
  // are used from other threads.
  std::unique_ptr<Net::HostHandle> host;
  std::unique_ptr<Net::JoinedCarrier> joined;
  PeerObserver* observer = nullptr;  // for the host's peers
};

}  // namespace ZKIPC

#endif  // ZKUTIL_SRC_EXCHANGE_STATE_H_
