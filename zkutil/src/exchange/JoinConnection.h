// One connection of a joined exchange or a monitor to its host: its
// introduction and round trips with the system's blocking calls, each
// bounded by the watchdog (Watchdog.h), and the beats of a pooled one.
// Join.cpp pools them for a joined exchange; JoinMonitor.cpp reads a
// monitor's feed through one.
#ifndef ZKUTIL_SRC_EXCHANGE_JOINCONNECTION_H_
#define ZKUTIL_SRC_EXCHANGE_JOINCONNECTION_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "Frames.h"
#include "Transport.h"
#include "Watchdog.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

// A pooled connection whose last answer is younger is not looked at.
inline constexpr std::chrono::milliseconds kFreshFor{1};

// How often the beats of a joined exchange are looked at: twice a
// heartbeat, so that none is more than half a heartbeat late; none when
// it sends none.
inline Clock::duration BeatPeriod(const ExchangeLimits& limits) {
  return std::chrono::milliseconds(limits.heartbeatMilliseconds / 2 +
                                   (limits.heartbeatMilliseconds % 2));
}

// By when a beat that begins `now` must have gone: within the heartbeat's
// timeout, or a frame's time where there is none.
inline Clock::time_point BeatDeadline(const ExchangeLimits& limits,
                                      Clock::time_point now) {
  return now +
         std::chrono::milliseconds(limits.heartbeatTimeoutMilliseconds != 0
                                       ? limits.heartbeatTimeoutMilliseconds
                                       : limits.frameMilliseconds);
}

class ClientConnection : public Watched {
 public:
  ClientConnection(Transport& transport, const Endpoint& endpoint,
                   const ExchangeLimits& limits, const Wire::Identity& identity,
                   Watchdog& watchdog, std::uint32_t flags = 0)
      : transport_(transport),
        endpoint_(endpoint),
        limits_(limits),
        identity_(identity),
        flags_(flags),
        watchdog_(watchdog),
        reader_(limits.maxMessageBytes) {
    watchdog_.Watch(this);
  }
  ~ClientConnection() override {
    watchdog_.Unwatch(this);
    if (stream_ != nullptr) stream_->Close();
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Connects, checks the host's user and goes through the introduction
  // (Frames.h) before `deadline`. Ok, or why not, with `error` set;
  // `cutOff` when the host closed the connection before its verdict.
  Status Open(Clock::time_point deadline, std::string& error, bool& cutOff);

  // Sends `msg` and waits for its answer until `deadline`. `unsent` is set
  // when a failure came before any byte of the message left.
  Status RoundTrip(const BlockMsg& msg, Reply* reply,
                   Clock::time_point deadline, bool& unsent);

  bool alive() const { return alive_; }

  // Tells the host that this exchange leaves; nothing comes back.
  void SayGoodbye();

  // A monitor's: waits, as long as it takes, for the next frame the host
  // sends; false when the connection ended or what came is no frame.
  bool WaitForFrame(Wire::Frame& frame, std::string& error);

  // Ends a WaitForFrame in progress, and the connection; from any thread.
  void Interrupt() { stream_->Interrupt(); }

  // Whether the host closed the connection while it sat in the pool. One
  // whose last answer came a moment ago is taken as it is: its host had
  // just answered on it, and a host that went away since fails the
  // message as one that goes away during it would.
  bool HostHasLeft(Clock::time_point now) {
    return now - lastAnswer_ >= kFreshFor && !DrainBeats();
  }

  // Whether a beat is due: nothing went for a heartbeat.
  bool BeatDue(Clock::time_point now) const {
    const auto interval =
        std::chrono::milliseconds(limits_.heartbeatMilliseconds);
    return admitted_ && interval.count() != 0 && now - lastSent_ >= interval;
  }
  // Writes a beat before `deadline`; false when the connection failed.
  // Safe while another thread reads (a monitor's).
  bool WriteBeat(Clock::time_point deadline);
  // A pooled connection's beat: first what came meanwhile (beats only,
  // from a host that still serves), then its own.
  void DrainAndBeat(Clock::time_point deadline) {
    if (!DrainBeats() || !WriteBeat(deadline)) alive_ = false;
  }

  // Whether it sat unused so long that its host may be closing it as
  // idle just now (ExchangeLimits::idleMilliseconds): half of the limit.
  bool IdleTooLong(Clock::time_point now) const {
    return limits_.idleMilliseconds != 0 &&
           now - lastAnswer_ >=
               std::chrono::milliseconds(limits_.idleMilliseconds / 2);
  }

  // Ends the calls of a round trip that is late; from the watchdog.
  void ExpireBy(Clock::time_point now) override {
    const bool late = deadline_.ExpireBy(now);
    if (beatDeadline_.ExpireBy(now) || late) stream_->Interrupt();
  }

 private:
  std::string Named(const std::string& what) const {
    return EndpointError(endpoint_.text, what);
  }

  const Proof& proof() const { return proof_ != nullptr ? *proof_ : NoProof(); }

  // Whether the host, as the system names it, runs as this process's
  // user; false with `error` set when not, or when the system cannot tell.
  bool HostRunsAsThisUser(std::string& error);

  // Puts this side's hello in the writer, with a fresh nonce and the proof
  // over it that lets a host pressed by introductions tell it from those
  // without the secret (Frames.h); the hello goes into `transcript`. False
  // with `error` set when the system gives no nonce or proof.
  bool PrepareHello(Wire::Transcript& transcript, std::string& error);

  // One step of the introduction: what the writer holds out, one frame
  // in; Ok, or why not with `error` set.
  Status Introduce(Clock::time_point deadline, Wire::Frame& frame,
                   std::string& error, bool& cutOff);

  // An introduction answered with a refusal, or with what no host sends.
  Status Unexpected(const Wire::Frame& frame, std::string& error);

  // Writes what the writer holds and reads the frame that answers it (beats
  // passed over once admitted), before `deadline`.
  // Ok with `frame` set; HostGone when the connection broke, a frame was
  // refused or the host went silent, TooLarge when no memory could hold
  // it, TimedOut at the deadline (the connection is then dead).
  Status WriteAndReadAnswer(Clock::time_point deadline, Wire::Frame& frame,
                            bool& unsent);

  // By when the host must be heard from, in a round trip.
  Clock::time_point HeardBy() const {
    return std::min(replyBy_,
                    Clock::now() + std::chrono::milliseconds(
                                       limits_.heartbeatTimeoutMilliseconds));
  }

  // Reads what came while the connection sat idle, without waiting: true
  // when it was beats only (or nothing) and the connection is open.
  bool DrainBeats();

  // Reads until one frame is whole, passing over beats once admitted;
  // false when the connection failed, the frame was refused or no memory
  // could hold it (`noRoom`).
  bool ReadFrame(Wire::Frame& frame, std::error_code& failed, bool& noRoom);

  Transport& transport_;
  const Endpoint& endpoint_;
  ExchangeLimits limits_;
  const Wire::Identity& identity_;
  const std::uint32_t flags_;
  Watchdog& watchdog_;
  // Runs only to connect; the rest blocks.
  asio::io_context io_{1};
  std::unique_ptr<JoinedStream> stream_;
  std::shared_ptr<const Proof> proof_;  // none: the system names the host
  // By when the round trip in progress must be over, or the host heard
  // from in it.
  Deadline deadline_;
  // By when a beat must have gone.
  Deadline beatDeadline_;
  bool admitted_ = false;
  bool listening_ = false;  // a round trip waits for the host's answer
  Clock::time_point replyBy_;
  Clock::time_point lastSent_;
  Wire::FrameReader reader_;
  Wire::FrameWriter writer_;
  bool alive_ = true;
  Clock::time_point lastAnswer_;
  std::uint32_t nextId_ = 0;
  std::uint32_t hostMaxBody_ = 0;
};

// A new connection, introduced and admitted before `deadline`; null, with
// `status` and `error` set, when none could be.
std::unique_ptr<ClientConnection> ConnectBy(
    Transport& transport, const Endpoint& endpoint,
    const ExchangeLimits& limits, const Wire::Identity& identity,
    Watchdog& watchdog, std::uint32_t flags, Clock::time_point deadline,
    Status& status, std::string& error);

// The first connection of a joined exchange or monitor: while no host
// serves the endpoint, tried again until joinWaitMilliseconds are over.
std::unique_ptr<ClientConnection> ConnectWaiting(
    Transport& transport, const Endpoint& endpoint,
    const ExchangeLimits& limits, const Wire::Identity& identity,
    Watchdog& watchdog, std::uint32_t flags, std::string& error);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_JOINCONNECTION_H_
