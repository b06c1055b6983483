// What an Exchange holds: its offices, the lock of its delivery rule
// (ZKIPC.cpp), and the link when it hosts or joins (Link.cpp).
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
  // Set once, by Host or Join, before the offices are used from other
  // threads.
  std::unique_ptr<Net::Link> link;
  PeerObserver* observer = nullptr;  // for the host's peers
};

}  // namespace ZKIPC

#endif  // ZKUTIL_SRC_EXCHANGE_STATE_H_
