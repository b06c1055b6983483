// The joined side of an exchange between processes.
//
// A sending thread takes a connection from the pool (or makes one), writes
// its request and reads the reply on that connection itself, with the
// system's blocking calls, and puts the connection back: a reply never
// reaches another thread, and a round trip costs the two calls it must.
// The wait is bounded all the same: the watchdog (Watchdog.h) ends the
// calls of a round trip that is late, which then answers TimedOut.
//
// A connection is looked at before it leaves the pool: one that its host
// closed meanwhile (the host went away) is dropped with the rest of the
// pool, and the message goes on a new connection. A thread of the
// exchange beats on the idle connections of the pool (Frames.h), so that
// the host knows the peer is there, and reads what came on them meanwhile;
// the beats of the host, which say that it is there while it owes an
// answer, are read and passed over with the answer. A round trip whose
// message has gone and for which the host sends nothing, not even a beat,
// for ExchangeLimits::heartbeatTimeoutMilliseconds ends (HostGone): the
// host stopped without its connection ending. A write that fails
// before any byte of the message left (the host went away just then) sends
// it once more on a new connection too. Once a byte has left, a failure is
// the sender's to know about: the message may have been delivered.
//
// Join may wait for its host: it tries to connect again every few tens of
// milliseconds while no host serves the endpoint, until its time is over.
// Leave says goodbye on a pooled connection, so that the host knows at
// once that this peer is gone. A monitor is a connection of the same
// kind, introduced with the monitor flag, that only reads.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Crypto.h"
#include "JoinConnection.h"
#include "Link.h"

namespace ZKIPC::Net {

namespace {

// Idle connections kept for later senders.
constexpr std::size_t kMaxIdle = 64;

class JoinLink final : public JoinedCarrier {
 public:
  JoinLink(Endpoint endpoint, const ExchangeLimits& limits)
      : endpoint_(std::move(endpoint)),
        limits_(limits),
        transport_(MakeTransport(endpoint_)),
        // A few looks per limit: a late round trip ends within an eighth
        // of its limit after it.
        watchdog_(Watchdog::PeriodFor(std::chrono::milliseconds(
            std::min({limits.replyMilliseconds, limits.frameMilliseconds,
                      limits.heartbeatTimeoutMilliseconds != 0
                          ? limits.heartbeatTimeoutMilliseconds
                          : limits.replyMilliseconds})))),
        metronome_(BeatPeriod(limits), [this] { BeatIdle(); }) {}

  // An exchange that goes says goodbye too.
  ~JoinLink() override { LeaveOnce(); }
  JoinLink(const JoinLink&) = delete;
  JoinLink& operator=(const JoinLink&) = delete;

  // Makes the first connection, which checks the endpoint and its host.
  bool Start(std::string& error) override {
    if (!RandomBytes(identity_.data(), identity_.size(), error)) return false;
    auto connection = ConnectWaiting(*transport_, endpoint_, limits_, identity_,
                                     watchdog_, 0, error);
    if (connection == nullptr) return false;
    // The metronome already runs, and looks at the pool.
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
    return true;
  }

  Status Carry(const BlockMsg& msg, Reply* reply) override {
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::milliseconds(limits_.replyMilliseconds);
    std::unique_ptr<ClientConnection> connection = WaitForIdle();
    if (connection != nullptr &&
        (connection->IdleTooLong(start) || connection->HostHasLeft(start))) {
      // The others in the pool were most likely cut off with it, or are
      // older still.
      connection.reset();
      DropIdle();
    }
    bool fresh = false;
    for (;;) {
      if (connection == nullptr) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (left_) return Status::HostGone;
        }
        Status opened = Status::Ok;
        std::string ignored;
        connection = Connect(std::min(deadline, IntroductionDeadline(start)),
                             opened, ignored);
        if (connection == nullptr) return opened;
        fresh = true;
      }
      bool unsent = false;
      const Status status = connection->RoundTrip(msg, reply, deadline, unsent);
      if (connection->alive()) {
        ReturnToPool(std::move(connection));
        return status;
      }
      DropIdle();
      if (!unsent || fresh) return status;
      connection.reset();
    }
  }

  void Leave() override { LeaveOnce(); }

  std::string JoinedEndpoint() const override { return endpoint_.text; }

 private:
  void LeaveOnce() {
    std::vector<std::unique_ptr<ClientConnection>> idle;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The connections that beat come back first.
      beaten_.wait(lock, [this] { return !beating_; });
      if (left_) return;
      left_ = true;
      idle.swap(idle_);
    }
    // One goodbye is enough: the host takes it for the whole peer. A
    // process without a pooled connection leaves unannounced, and the
    // host learns of it when its grace ends.
    if (!idle.empty()) idle.back()->SayGoodbye();
  }

  std::unique_ptr<ClientConnection> Connect(Clock::time_point deadline,
                                            Status& status,
                                            std::string& error) {
    return ConnectBy(*transport_, endpoint_, limits_, identity_, watchdog_, 0,
                     deadline, status, error);
  }

  Clock::time_point IntroductionDeadline(Clock::time_point from) const {
    return from + std::chrono::milliseconds(limits_.frameMilliseconds);
  }

  // Beats on the pool's connections that sent nothing for a heartbeat,
  // out of the pool meanwhile; from the metronome.
  void BeatIdle() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<ClientConnection>> due;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (left_) return;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->BeatDue(now)) {
          due.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (due.empty()) return;
      beating_ = true;
    }
    const auto deadline = BeatDeadline(limits_, now);
    for (const auto& connection : due) connection->DrainAndBeat(deadline);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      beating_ = false;
      // Back as the longest idle, which they were.
      for (auto& connection : due) {
        if (connection->alive() && !left_ && idle_.size() < kMaxIdle) {
          idle_.insert(idle_.begin(), std::move(connection));
        }
      }
    }
    beaten_.notify_all();
  }

  std::unique_ptr<ClientConnection> WaitForIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A connection that beats is taken once it is back, rather than a new
    // one made.
    beaten_.wait(lock, [this] { return left_ || !idle_.empty() || !beating_; });
    if (left_ || idle_.empty()) return nullptr;
    std::unique_ptr<ClientConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  void ReturnToPool(std::unique_ptr<ClientConnection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!left_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(connection));
    }
  }

  void DropIdle() {
    std::vector<std::unique_ptr<ClientConnection>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(idle_);
  }

  Endpoint endpoint_;
  ExchangeLimits limits_;
  std::unique_ptr<Transport> transport_;
  // This exchange's, for its life: the host tells its connections by it.
  Wire::Identity identity_{};
  // Before the connections, which it watches while they live.
  Watchdog watchdog_;
  std::mutex mutex_;
  bool left_ = false;
  std::vector<std::unique_ptr<ClientConnection>> idle_;
  bool beating_ = false;  // BeatIdle holds connections of the pool
  std::condition_variable beaten_;
  // Last, so that it stops first.
  Metronome metronome_;
};

}  // namespace

std::unique_ptr<JoinedCarrier> MakeJoin(const Endpoint& endpoint,
                                        const ExchangeLimits& limits) {
  return std::make_unique<JoinLink>(endpoint, limits);
}

}  // namespace ZKIPC::Net
