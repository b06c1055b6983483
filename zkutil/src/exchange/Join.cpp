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
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Crypto.h"
#include "Files.h"
#include "Frames.h"
#include "Link.h"
#include "Transport.h"
#include "Watchdog.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameReader;
using Wire::Pulled;
using Wire::PullFrame;
using Wire::Verdict;

// Idle connections kept for later senders.
constexpr std::size_t kMaxIdle = 64;
// A pooled connection whose last answer is younger is not looked at.
constexpr std::chrono::milliseconds kFreshFor{1};
// Introductions tried, while time remains, when the host closes them before
// its verdict: a host that many connect to closes those that have waited
// longest.
constexpr int kIntroductionAttempts = 8;
// How often a Join that waits for its host tries again.
constexpr std::chrono::milliseconds kJoinRetry{25};

// How often the beats of a joined exchange are looked at: twice a
// heartbeat, so that none is more than half a heartbeat late; none when
// it sends none.
Clock::duration BeatPeriod(const ExchangeLimits& limits) {
  return std::chrono::milliseconds(limits.heartbeatMilliseconds / 2 +
                                   (limits.heartbeatMilliseconds % 2));
}

// By when a beat that begins `now` must have gone: within the heartbeat's
// timeout, or a frame's time where there is none.
Clock::time_point BeatDeadline(const ExchangeLimits& limits,
                               Clock::time_point now) {
  return now +
         std::chrono::milliseconds(limits.heartbeatTimeoutMilliseconds != 0
                                       ? limits.heartbeatTimeoutMilliseconds
                                       : limits.frameMilliseconds);
}

// Why a host refused an introduction, for the joining side's message.
std::string Refusal(Verdict verdict, std::uint16_t version,
                    const std::string& file) {
  switch (verdict) {
    case Verdict::Admitted:
      break;
    case Verdict::OtherVersion:
      return "the host speaks version " + std::to_string(version) +
             " of the introduction, this process version " +
             std::to_string(Wire::kVersion);
    case Verdict::OtherUser:
      return "the host refused this process: it runs as another user";
    case Verdict::WrongProof:
      return "the host refused this process's proof of the secret of " + file;
    case Verdict::Full:
      return "the host admits no more connections now";
  }
  return "the host refused this process";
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
  Status Open(Clock::time_point deadline, std::string& error, bool& cutOff) {
    cutOff = false;
    Connection connection = transport_.Connect(io_, deadline);
    if (connection.stream == nullptr) {
      error = connection.error;
      return connection.status;
    }
    stream_ = std::move(connection.stream);
    proof_ = std::move(connection.proof);
    stream_->Spin(std::chrono::microseconds(limits_.spinMicroseconds));
    Wire::Transcript transcript;
    if ((connection.identifiesPeer && !HostRunsAsThisUser(error)) ||
        !PrepareHello(transcript, error)) {
      return Status::Refused;
    }
    Frame frame;
    Status status = Introduce(deadline, frame, error, cutOff);
    if (status != Status::Ok) return status;
    if (frame.kind != Wire::FrameKind::Hello) {
      return Unexpected(frame, error);
    }
    // A host that proves itself must: a message goes only to one that
    // holds the secret.
    transcript.host = Wire::Hello::Of(frame);
    if (!proof().Holds(transcript, Role::Host, frame.bytes, frame.length)) {
      alive_ = false;
      error = Named("the host did not prove that it holds the secret of " +
                    endpoint_.file);
      return Status::Refused;
    }
    hostMaxBody_ = frame.maxBody;

    std::vector<unsigned char> own;
    std::string why;
    if (!proof().Make(transcript, Role::Join, own, why)) {
      error = Named(why);
      return Status::Refused;
    }
    writer_.SetProof(own.data(), own.size());
    status = Introduce(deadline, frame, error, cutOff);
    if (status != Status::Ok) return status;
    if (frame.kind != Wire::FrameKind::Verdict ||
        frame.verdict != Verdict::Admitted) {
      return Unexpected(frame, error);
    }
    lastAnswer_ = Clock::now();
    admitted_ = true;
    lastSent_ = Clock::now();
    return Status::Ok;
  }

  // Sends `msg` and waits for its answer until `deadline`. `unsent` is set
  // when a failure came before any byte of the message left.
  Status RoundTrip(const BlockMsg& msg, Reply* reply,
                   Clock::time_point deadline, bool& unsent) {
    unsent = false;
    if (msg.size > std::min(limits_.maxMessageBytes, hostMaxBody_)) {
      return Status::TooLarge;
    }
    if (msg.data == nullptr && msg.size != 0) return Status::Refused;
    const std::uint32_t id = ++nextId_;
    writer_.SetRequest(id, msg.name, msg.data,
                       static_cast<std::uint32_t>(msg.size));
    Frame frame;
    const Status status = WriteAndReadAnswer(deadline, frame, unsent);
    if (status != Status::Ok) return status;
    if (frame.kind != Wire::FrameKind::Reply || frame.id != id) {
      alive_ = false;
      stream_->Close();
      return Status::HostGone;
    }
    const bool held =
        !frame.hasBlob ||
        reply->SetBlob(frame.bytes, static_cast<unsigned int>(frame.length));
    reader_.Trim();
    lastAnswer_ = Clock::now();
    return held ? frame.status : Status::TooLarge;
  }

  bool alive() const { return alive_; }

  // Tells the host that this exchange leaves; nothing comes back.
  void SayGoodbye() {
    writer_.SetGoodbye();
    std::error_code ignored;
    stream_->WriteAll(asio::buffer(writer_.first(), writer_.firstSize()),
                      asio::const_buffer(), ignored);
  }

  // A monitor's: waits, as long as it takes, for the next frame the host
  // sends; false when the connection ended or what came is no frame.
  bool WaitForFrame(Frame& frame, std::string& error) {
    std::error_code failed;
    bool noRoom = false;
    reader_.Trim();
    if (ReadFrame(frame, failed, noRoom)) return true;
    alive_ = false;
    error = Named(noRoom ? "no memory for what the host sent"
                  : reader_.fault() != Wire::FrameFault::None
                      ? "the host sent a frame this process does not read"
                      : "the host closed the connection");
    return false;
  }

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
  bool WriteBeat(Clock::time_point deadline) {
    static constexpr unsigned char kBeat[] = {
        static_cast<unsigned char>(Wire::FrameKind::Beat)};
    beatDeadline_.Set(deadline);
    std::error_code failed;
    stream_->WriteAll(asio::buffer(kBeat), asio::const_buffer(), failed);
    lastSent_ = Clock::now();
    return !beatDeadline_.ClearWasExpired() && !failed;
  }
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
  bool HostRunsAsThisUser(std::string& error) {
    PeerIdentity host;
    std::string why;
    if (!stream_->Peer(host, why)) {
      error = Named("cannot tell who the host is (" + why + ")");
      return false;
    }
    if (!transport_.SameUser(host)) {
      error = Named("the host runs as another user (" + host.user + ")");
      return false;
    }
    return true;
  }

  // Puts this side's hello in the writer, with a fresh nonce and the proof
  // over it that lets a host pressed by introductions tell it from those
  // without the secret (Frames.h); the hello goes into `transcript`. False
  // with `error` set when the system gives no nonce or proof.
  bool PrepareHello(Wire::Transcript& transcript, std::string& error) {
    transcript.joining.maxBody = limits_.maxMessageBytes;
    transcript.joining.flags = flags_;
    transcript.joining.peer = identity_;
    std::string why;
    if (!RandomBytes(transcript.joining.nonce.data(),
                     transcript.joining.nonce.size(), why)) {
      error = Named(why);
      return false;
    }
    Wire::Transcript hello;
    hello.joining = transcript.joining;
    std::vector<unsigned char> helloProof;
    if (!proof().Make(hello, Role::JoinHello, helloProof, why)) {
      error = Named(why);
      return false;
    }
    writer_.SetHello(transcript.joining, helloProof.data(), helloProof.size());
    return true;
  }

  // One step of the introduction: what the writer holds out, one frame
  // in; Ok, or why not with `error` set.
  Status Introduce(Clock::time_point deadline, Frame& frame, std::string& error,
                   bool& cutOff) {
    bool unsent = false;
    const Status status = WriteAndReadAnswer(deadline, frame, unsent);
    if (status == Status::Ok) return status;
    if (reader_.fault() == Wire::FrameFault::BadVersion) {
      error = Named(Refusal(Verdict::OtherVersion, reader_.otherVersion(),
                            endpoint_.file));
      return Status::Refused;
    }
    if (status == Status::HostGone) {
      cutOff = true;
      error = Named("the host closed the connection during the introduction");
      return Status::Refused;
    }
    error = Named("the host did not answer the introduction in time");
    return status;
  }

  // An introduction answered with a refusal, or with what no host sends.
  Status Unexpected(const Frame& frame, std::string& error) {
    alive_ = false;
    if (frame.kind != Wire::FrameKind::Verdict) {
      error = Named("the host answered the introduction with another frame");
      return Status::Refused;
    }
    error = Named(Refusal(frame.verdict, frame.version, endpoint_.file));
    return frame.verdict == Verdict::Full ? Status::HostFull : Status::Refused;
  }

  // Writes what the writer holds and reads the frame that answers it (beats
  // passed over once admitted), before `deadline`.
  // Ok with `frame` set; HostGone when the connection broke, a frame was
  // refused or the host went silent, TooLarge when no memory could hold
  // it, TimedOut at the deadline (the connection is then dead).
  Status WriteAndReadAnswer(Clock::time_point deadline, Frame& frame,
                            bool& unsent) {
    // The watchdog may end the calls from here on.
    deadline_.Set(deadline);
    std::error_code failed;
    const std::size_t written = stream_->WriteAll(
        asio::buffer(writer_.first(), writer_.firstSize()),
        asio::buffer(writer_.second(), writer_.secondSize()), failed);
    lastSent_ = Clock::now();
    // The host owes the answer now: it must be heard from meanwhile.
    replyBy_ = deadline;
    listening_ = admitted_ && limits_.heartbeatTimeoutMilliseconds != 0;
    if (listening_) deadline_.Set(HeardBy());
    bool noRoom = false;
    const bool got = !failed && ReadFrame(frame, failed, noRoom);
    listening_ = false;
    const bool late = deadline_.ClearWasExpired();
    if (late) {
      alive_ = false;
      // Silent before its time was over: gone, not late.
      return Clock::now() < deadline ? Status::HostGone : Status::TimedOut;
    }
    if (!got) {
      alive_ = false;
      unsent = written == 0;
      return noRoom ? Status::TooLarge : Status::HostGone;
    }
    return Status::Ok;
  }

  // By when the host must be heard from, in a round trip.
  Clock::time_point HeardBy() const {
    return std::min(replyBy_,
                    Clock::now() + std::chrono::milliseconds(
                                       limits_.heartbeatTimeoutMilliseconds));
  }

  // Reads what came while the connection sat idle, without waiting: true
  // when it was beats only (or nothing) and the connection is open.
  bool DrainBeats() {
    reader_.Trim();
    Frame frame;
    std::error_code failed;
    const Pulled pulled = PullFrame(
        reader_, frame, true, [&](unsigned char* data, std::size_t size) {
          return stream_->ReadSomeNow(asio::buffer(data, size), failed);
        });
    // Between answers a host sends beats alone, each a byte: what is left
    // of a frame is of another kind.
    return pulled == Pulled::Ended && !failed && !reader_.HasPartial();
  }

  // Reads until one frame is whole, passing over beats once admitted;
  // false when the connection failed, the frame was refused or no memory
  // could hold it (`noRoom`).
  bool ReadFrame(Frame& frame, std::error_code& failed, bool& noRoom) {
    const Pulled pulled = PullFrame(
        reader_, frame, admitted_, [&](unsigned char* data, std::size_t size) {
          const std::size_t count =
              stream_->ReadSomeWaiting(asio::buffer(data, size), failed);
          // Heard: the host is there.
          if (count != 0 && listening_) deadline_.Set(HeardBy());
          return count;
        });
    noRoom = pulled == Pulled::NoRoom;
    return pulled == Pulled::Frame;
  }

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
  FrameReader reader_;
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
    Status& status, std::string& error) {
  for (int attempt = 1;; ++attempt) {
    auto connection = std::make_unique<ClientConnection>(
        transport, endpoint, limits, identity, watchdog, flags);
    bool cutOff = false;
    status = connection->Open(deadline, error, cutOff);
    if (status == Status::Ok) return connection;
    if (!cutOff || attempt == kIntroductionAttempts ||
        Clock::now() >= deadline) {
      return nullptr;
    }
  }
}

// The first connection of a joined exchange or monitor: while no host
// serves the endpoint, tried again until joinWaitMilliseconds are over.
std::unique_ptr<ClientConnection> ConnectWaiting(
    Transport& transport, const Endpoint& endpoint,
    const ExchangeLimits& limits, const Wire::Identity& identity,
    Watchdog& watchdog, std::uint32_t flags, std::string& error) {
  const auto waitEnds =
      Clock::now() + std::chrono::milliseconds(limits.joinWaitMilliseconds);
  for (;;) {
    Status status = Status::Ok;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(limits.frameMilliseconds);
    auto connection = ConnectBy(transport, endpoint, limits, identity, watchdog,
                                flags, deadline, status, error);
    if (connection != nullptr) return connection;
    // Only a host that is not there yet is waited for.
    if (status != Status::HostGone || Clock::now() + kJoinRetry >= waitEnds) {
      return nullptr;
    }
    std::this_thread::sleep_for(kJoinRetry);
  }
}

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

// A monitor's connection: its frames as the host sends them.
class MonitorFeed final : public FeedSource {
 public:
  MonitorFeed(Endpoint endpoint, const ExchangeLimits& limits)
      : endpoint_(std::move(endpoint)),
        limits_(limits),
        transport_(MakeTransport(endpoint_)),
        watchdog_(Watchdog::PeriodFor(
            std::chrono::milliseconds(limits.frameMilliseconds))),
        metronome_(BeatPeriod(limits), [this] { BeatIfDue(); }) {}

  bool Attach(const ExchangeLimits& limits, std::string& error) {
    if (!RandomBytes(identity_.data(), identity_.size(), error)) return false;
    auto connection = ConnectWaiting(*transport_, endpoint_, limits, identity_,
                                     watchdog_, Wire::kMonitorFlag, error);
    const std::lock_guard<std::mutex> lock(mutex_);
    connection_ = std::move(connection);
    return connection_ != nullptr;
  }

  bool Next(Frame& frame, std::string& error) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (interrupted_ || !connection_->alive()) {
        error =
            EndpointError(endpoint_.text,
                          interrupted_ ? "the monitor was detached"
                                       : "the monitor's connection has ended");
        return false;
      }
    }
    return connection_->WaitForFrame(frame, error);
  }

  void Interrupt() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (connection_ != nullptr) connection_->Interrupt();
  }

 private:
  // The monitor sends nothing else, so the host hears its beats alone;
  // they go while its reader waits.
  void BeatIfDue() {
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_ || connection_ == nullptr || !connection_->BeatDue(now)) {
      return;
    }
    connection_->WriteBeat(BeatDeadline(limits_, now));
  }

  Endpoint endpoint_;
  ExchangeLimits limits_;
  std::unique_ptr<Transport> transport_;
  Wire::Identity identity_{};
  Watchdog watchdog_;
  std::mutex mutex_;
  bool interrupted_ = false;
  std::unique_ptr<ClientConnection> connection_;
  // Last, so that it stops first.
  Metronome metronome_;
};

// Frames kept in a file, read through the same reader.
class CaptureFile final : public FeedSource {
 public:
  CaptureFile(std::FILE* file, std::string path, std::uint32_t maxBody)
      : file_(file), path_(std::move(path)), reader_(maxBody) {}
  ~CaptureFile() override { std::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  bool Next(Frame& frame, std::string& error) override {
    reader_.Trim();
    bool stopped = false;
    switch (PullFrame(
        reader_, frame, false, [&](unsigned char* data, std::size_t size) {
          stopped = interrupted_;
          return stopped ? std::size_t{0} : std::fread(data, 1, size, file_);
        })) {
      case Pulled::Frame:
        return true;
      case Pulled::Fault:
        error = path_ + ": not a frame that a monitor reads";
        return false;
      case Pulled::NoRoom:
        error = path_ + ": no memory for its next frame";
        return false;
      case Pulled::Ended:
        break;
    }
    error = stopped                   ? path_ + ": reading was stopped"
            : reader_.HasPartial()    ? path_ + ": ends inside a frame"
            : std::ferror(file_) != 0 ? path_ + ": cannot be read"
                                      : std::string();
    return false;
  }

  void Interrupt() override { interrupted_ = true; }

 private:
  std::FILE* const file_;
  const std::string path_;
  FrameReader reader_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<FeedSource> AttachMonitor(const Endpoint& endpoint,
                                          const ExchangeLimits& limits,
                                          std::string& error) {
  auto feed = std::make_unique<MonitorFeed>(endpoint, limits);
  if (!feed->Attach(limits, error)) return nullptr;
  return feed;
}

std::unique_ptr<FeedSource> OpenCaptureFile(const std::string& path,
                                            std::uint32_t maxBody,
                                            std::string& error) {
  std::FILE* file = OpenRegularFile(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<CaptureFile>(file, path, maxBody);
}

std::unique_ptr<JoinedCarrier> MakeJoin(const Endpoint& endpoint,
                                        const ExchangeLimits& limits) {
  return std::make_unique<JoinLink>(endpoint, limits);
}

}  // namespace ZKIPC::Net
