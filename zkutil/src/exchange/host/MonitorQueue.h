// What a host copies to one monitor, waiting to be written: each record
// in a block of its own, held in the host's memory until it is written. A
// large record's block is the system's pages, which go back to the system
// once it is written. Any thread copies into it (the deliveries of every
// loop, the peers' events) and queues the copy at once, under the queue's
// own lock, so that the monitor sees them in the order they were fed;
// only the monitor's own loop writes them. What does not fit is dropped
// and counted, and the next record that goes says how many.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_

#include <asio/buffer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <mutex>

#include "Frames.h"
#include "HostMemory.h"

namespace ZKIPC::Net {

class MonitorQueue {
 public:
  explicit MonitorQueue(HostMemory& memory) : memory_(memory) {}
  ~MonitorQueue() {
    Clear();
    if (writing_) Sent();
  }
  MonitorQueue(const MonitorQueue&) = delete;
  MonitorQueue& operator=(const MonitorQueue&) = delete;

  // From any thread: a copy of `parts`, a record whose dropped field it
  // sets (of at most `maxBody` bytes past its fixed part), or the verdict,
  // which always goes. An empty block when the record was dropped.
  Wire::Block Copy(std::initializer_list<asio::const_buffer> parts, bool record,
                   std::uint32_t maxBody);

  // From any thread: queues a copy (after Clear, lets it go). True when
  // the monitor's loop must be told to write it: nothing was queued or
  // being written.
  bool Push(Wire::Block block);
  // On the monitor's loop from here on. The next copy to write, which
  // stays the one being written until Sent; null when none waits or one
  // is being written.
  const Wire::Block* Next();
  // The copy being written went, or never will.
  void Sent();
  // The monitor ended: what is queued goes, and what comes later too; the
  // copy being written stays until Sent, as the write holds it.
  void Clear();

 private:
  void Release(std::size_t size);

  HostMemory& memory_;
  std::atomic<std::size_t> held_{0};  // queued and being written
  std::atomic<std::uint32_t> dropped_{0};
  std::mutex mutex_;
  std::list<Wire::Block> queued_;  // empty, it costs nothing
  bool told_ = false;              // the loop knows there is something to write
  bool cleared_ = false;
  // On the loop: the copy being written.
  Wire::Block sending_;
  bool writing_ = false;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_
