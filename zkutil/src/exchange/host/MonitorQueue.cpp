#include "MonitorQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ZKIPC::Net {

Wire::Block MonitorQueue::Copy(std::initializer_list<asio::const_buffer> parts,
                               bool record, std::uint32_t maxBody) {
  std::size_t size = 0;
  for (const asio::const_buffer& part : parts) size += part.size();
  const auto drop = [this] {
    ++dropped_;
    ++memory_.counters().monitorDrops;
    return Wire::Block();
  };
  if (record) {
    // Counted before the room is asked for, so that copies from several
    // threads at once stay within the queue's limit.
    if (held_.fetch_add(size) + size > memory_.MonitorQueueLimit() ||
        size - std::min(size, Wire::kCopyFixedSize) > maxBody ||
        !memory_.HoldForMonitor(size, false)) {
      held_ -= size;
      return drop();
    }
  } else {
    held_ += size;
    memory_.HoldForMonitor(size, true);
  }
  Wire::Block copy = Wire::Block::Allocate(size);
  if (copy.size() != size) {
    // No memory for it: dropped as one that does not fit.
    Release(size);
    return drop();
  }
  std::size_t at = 0;
  for (const asio::const_buffer& part : parts) {
    if (part.size() != 0)
      std::memcpy(copy.data() + at, part.data(), part.size());
    at += part.size();
  }
  if (record) Wire::PatchDropped(copy.data(), dropped_.exchange(0));
  return copy;
}

bool MonitorQueue::Push(Wire::Block block) {
  if (block.size() == 0) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (cleared_) {
    Release(block.size());
    return false;
  }
  queued_.push_back(std::move(block));
  return !std::exchange(told_, true);
}

const Wire::Block* MonitorQueue::Next() {
  if (writing_) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (queued_.empty()) {
    told_ = false;
    return nullptr;
  }
  sending_ = std::move(queued_.front());
  queued_.pop_front();
  writing_ = true;
  return &sending_;
}

void MonitorQueue::Sent() {
  // Its room goes back once it is written or will never be.
  Release(sending_.size());
  sending_ = Wire::Block();
  writing_ = false;
}

void MonitorQueue::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  cleared_ = true;
  for (const Wire::Block& queued : queued_) Release(queued.size());
  queued_.clear();
}

void MonitorQueue::Release(std::size_t size) {
  held_ -= size;
  memory_.ReleaseForMonitor(size);
}

}  // namespace ZKIPC::Net
