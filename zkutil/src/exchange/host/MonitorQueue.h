// What a host copies to one monitor, waiting to be written: each record
// in a block of its own, held in the host's memory until it is written. A
// large record's block is the system's pages, which go back to the system
// once it is written. Any thread copies into it (the deliveries of every
// loop, the peers' events); only the monitor's own loop queues and writes
// the copies, so the queue itself needs no lock. What does not fit is
// dropped and counted, and the next record that goes says how many.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_

#include <asio/buffer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>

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

  // On the monitor's loop: queues a copy; after Clear, lets it go.
  void Push(Wire::Block block);
  // The next copy to write, which stays the one being written until Sent;
  // null when none waits or one is being written.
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
  std::list<Wire::Block> queued_;  // empty, it costs nothing
  Wire::Block sending_;
  bool writing_ = false;
  bool cleared_ = false;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_MONITORQUEUE_H_
