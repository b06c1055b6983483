#include "Admission.h"

namespace ZKIPC::Net {

void Admission::Limit(std::size_t pending, std::size_t admitted) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pendingCap_ = pending;
  admittedCap_ = admitted;
}

bool Admission::Enter(Listed& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  if (silent_.size() + proved_.size() >= pendingCap_) {
    auto& from = silent_.empty() ? proved_ : silent_;
    Listed* oldest = from.front();
    from.pop_front();
    oldest->list_ = Listed::List::None;
    --counters_.pending;
    oldest->Drop();
  }
  connection.list_ = Listed::List::Silent;
  connection.place_ = silent_.insert(silent_.end(), &connection);
  ++counters_.pending;
  return true;
}

bool Admission::Proved(Listed& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (connection.list_ != Listed::List::Silent) return false;
  proved_.splice(proved_.end(), silent_, connection.place_);
  connection.list_ = Listed::List::Proved;
  return true;
}

Admission::Result Admission::Admit(Listed& connection, const ShareKey& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (connection.list_ != Listed::List::Proved) return Result::Dropped;
  if (admitted_.size() >= admittedCap_) return Result::Full;
  SharePtr& share = shares_[key];
  if (share == nullptr) {
    share = std::make_shared<Share>();
    share->key = key;
  }
  if (share->connections >= maxPeerConnections_) {
    if (share->connections == 0) shares_.erase(key);
    return Result::PeerFull;
  }
  ++share->connections;
  connection.share_ = share;
  proved_.erase(connection.place_);
  --counters_.pending;
  connection.list_ = Listed::List::Admitted;
  connection.place_ = admitted_.insert(admitted_.end(), &connection);
  ++counters_.accepted;
  ++counters_.open;
  return Result::Admitted;
}

void Admission::Forget(Listed& connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  switch (connection.list_) {
    case Listed::List::Silent:
      silent_.erase(connection.place_);
      --counters_.pending;
      break;
    case Listed::List::Proved:
      proved_.erase(connection.place_);
      --counters_.pending;
      break;
    case Listed::List::Admitted:
      admitted_.erase(connection.place_);
      --counters_.open;
      if (--connection.share_->connections == 0) {
        shares_.erase(connection.share_->key);
      }
      break;
    case Listed::List::None:
      break;
  }
  connection.list_ = Listed::List::None;
}

void Admission::Close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (auto* list : {&silent_, &proved_, &admitted_}) {
    for (Listed* connection : *list) connection->Stop();
  }
}

}  // namespace ZKIPC::Net
