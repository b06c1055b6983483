// The hosting side of an exchange between processes: what its connections
// share (HostConnection.h has the connection itself).
//
// Every connection is served on an event loop (Asio: epoll on Linux, a
// completion port on Windows): the host runs a fixed number of them, each
// a context of its own with one thread (ExchangeLimits::serveThreads), and
// deals the connections round them as they come. A connection costs no
// thread, whether it is introducing itself, idle between messages or slow.
// Its loop's one thread is its executor: every step of the connection
// runs there (an implicit strand), and another thread that wants
// something of it posts there.
//
// The host's own thread, its watchdog, keeps what belongs to no
// connection: the pool's expiry (HostMemory.h), the peers' grace
// (Peers.h), and the beats of a loop that a delivery holds up
// (HeldLoop.h).
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HOSTLINK_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HOSTLINK_H_

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Admission.h"
#include "Frames.h"
#include "HeldLoop.h"
#include "HostCounters.h"
#include "HostMemory.h"
#include "Link.h"
#include "Peers.h"
#include "Transport.h"
#include "Watchdog.h"

namespace ZKIPC::Net {

class HostConnection;
using ConnectionPtr = std::shared_ptr<HostConnection>;

class HostLink final : public HostHandle {
 public:
  HostLink(DeliveryFunction deliver, const Endpoint& endpoint,
           const ExchangeLimits& limits, PeerObserver* observer);
  ~HostLink() override { Stop(); }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Start(std::string& error) override;
  void Leave() override { Stop(); }
  std::string ServedEndpoint() const override { return transport_->Served(); }
  HostStatistics Statistics() const override;
  std::vector<PeerInfo> Peers() const override { return peers_.List(); }

  // For the connections.
  Status DeliverCarried(const BlockMsg& msg, Reply* reply,
                        const ConnectionContext* context) {
    return deliver_(msg, reply, context);
  }
  bool stopping() const { return stopping_; }
  const ExchangeLimits& limits() const { return limits_; }
  const Transport& transport() const { return *transport_; }
  const Wire::Identity& identity() const { return identity_; }
  // The largest request the host takes: one whose room fits the budget,
  // so that a frame always finds room once the others are done.
  std::uint32_t maxBody() const { return maxBody_; }
  HostMemory& memory() { return memory_; }
  Admission& admission() { return admission_; }
  PeerBook& peers() { return peers_; }
  HostCounters& counters() { return counters_; }

  // Monitors: while one is attached, a copy of each carried message.
  bool monitored() const {
    return monitorCount_.load(std::memory_order_relaxed) != 0;
  }
  void AddMonitor(ConnectionPtr monitor);
  void ForgetMonitor(const HostConnection* monitor);
  void CopyToMonitors(const PeerBook::Peer& peer, const unsigned char* name,
                      const BlockMsg& msg, Status status, const void* blob,
                      std::uint32_t blobSize);

  Clock::duration frameTime() const { return Ms(limits_.frameMilliseconds); }
  Clock::duration introductionTime() const {
    return Ms(limits_.introductionMilliseconds);
  }
  Clock::duration idleTime() const { return Ms(limits_.idleMilliseconds); }
  Clock::duration heartbeatTime() const {
    return Ms(limits_.heartbeatMilliseconds);
  }
  Clock::duration silenceTime() const {
    return Ms(limits_.heartbeatTimeoutMilliseconds);
  }
  // How soon a silent connection whose loop was held looks again.
  Clock::duration lookPeriod() const { return lookPeriod_; }

 private:
  static Clock::duration Ms(std::uint32_t ms) {
    return std::chrono::milliseconds(ms);
  }
  // One context and one thread each; the connections go round them. The
  // loop's loan outlives the context, whose handlers may hold connections.
  struct Shard {
    HeldLoop held;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{
        asio::make_work_guard(io)};
    // Never set: made with the loop, so that what the system gives for a
    // loop's timers (a thread on Windows) is the host's from its start,
    // not a cost of its first connection.
    asio::steady_timer timers{io};
    std::thread thread;
  };
  // What the watchdog does for the host as a whole.
  class Clockwork final : public Watched {
   public:
    explicit Clockwork(HostLink& host) : host_(host) {}
    void ExpireBy(Clock::time_point now) override;

   private:
    HostLink& host_;
  };

  void Stop();
  // Queues the record of `parts` for each monitor.
  void FeedMonitors(std::initializer_list<asio::const_buffer> parts);
  // On the loop of `channel`, for each accepted connection.
  void Accepted(std::unique_ptr<HostStream> channel);
  // The loop that `channel` belongs to.
  Shard& ShardOf(HostStream& channel);

  ExchangeLimits limits_;
  DeliveryFunction deliver_;
  std::unique_ptr<Transport> transport_;
  Wire::Identity identity_{};
  std::uint32_t maxBody_;
  Clock::duration lookPeriod_;
  HostCounters counters_;
  // What the connections use while they live, before the contexts whose
  // handlers hold them: a connection that a handler still holds when its
  // context goes finds them in place.
  HostMemory memory_;
  Admission admission_;
  Watchdog watchdog_;
  Clockwork clockwork_{*this};
  PeerBook peers_;
  mutable std::mutex monitorsMutex_;
  std::vector<ConnectionPtr> monitors_;
  std::atomic<std::size_t> monitorCount_{0};
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> nextShard_{0};
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HOSTLINK_H_
