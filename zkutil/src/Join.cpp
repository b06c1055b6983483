// The joined side of an exchange between processes.
//
// A sending thread takes a connection from the pool (or makes one), writes
// its request and reads the reply on that connection itself, with the
// system's blocking calls, and puts the connection back: a reply never
// reaches another thread, and a round trip costs the two calls it must.
// The wait is bounded all the same: the watchdog (Watchdog.h) ends the
// calls of a round trip that is late, which then answers TimedOut.
//
// A connection that broke while it sat in the pool (its host went away) is
// found out by the write, before any byte of the message left: the message
// then goes once more on a new connection. Once a byte has left, a failure
// is the sender's to know about: the message may have been delivered.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "Frames.h"
#include "Link.h"
#include "Secret.h"
#include "Transport.h"
#include "Watchdog.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameReader;

// Payloads up to this size go out in one write with their header.
constexpr std::size_t kCoalesceLimit = std::size_t{16} * 1024;
// Idle connections kept for later senders.
constexpr std::size_t kMaxIdle = 64;

class ClientConnection : public Watched {
 public:
  ClientConnection(Transport& transport, const Endpoint& endpoint,
                   const ExchangeLimits& limits, Watchdog& watchdog)
      : transport_(transport),
        endpoint_(endpoint),
        limits_(limits),
        watchdog_(watchdog),
        reader_(limits.maxMessageBytes) {
    watchdog_.Watch(this);
  }
  ~ClientConnection() override {
    watchdog_.Unwatch(this);
    if (channel_ != nullptr) channel_->Close();
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Connects, checks the host's user and exchanges the hellos before
  // `deadline`. Ok, or why not, with `error` set.
  Status Open(Clock::time_point deadline, std::string& error) {
    Connection connection = transport_.Connect(io_, deadline);
    if (connection.channel == nullptr) {
      error = connection.error;
      return connection.status;
    }
    channel_ = std::move(connection.channel);
    channel_->Block();
    if (connection.identifiesPeer) {
      PeerIdentity host;
      std::string why;
      if (!channel_->Peer(host, why)) {
        error = Named("cannot tell who the host is (" + why + ")");
        return Status::Refused;
      }
      if (!transport_.SameUser(host)) {
        error = Named("the host runs as another user (" + host.user + ")");
        return Status::Refused;
      }
    }
    out_ =
        Wire::EncodeHello(limits_.maxMessageBytes, connection.helloToken.data(),
                          connection.helloToken.size());
    Frame frame;
    bool unsent = false;
    const Status status = Exchange(asio::buffer(out_), asio::const_buffer(),
                                   deadline, frame, unsent);
    if (status == Status::HostGone) {
      // A host closes the connection of a peer that it refuses.
      error = Named("the host closed the connection during the introduction");
      return Status::Refused;
    }
    if (status != Status::Ok) {
      error = Named("the host did not answer the introduction in time");
      return status;
    }
    if (frame.kind != Wire::FrameKind::Hello) {
      alive_ = false;
      error = Named("the host answered the introduction with another frame");
      return Status::Refused;
    }
    // A host that proves itself must: a message goes only to one that
    // holds the secret.
    if (!connection.hostToken.empty() &&
        !SameSecret(frame.bytes, frame.length, connection.hostToken.data(),
                    connection.hostToken.size())) {
      alive_ = false;
      error = Named("the host did not prove that it holds the secret of " +
                    endpoint_.file);
      return Status::Refused;
    }
    hostMaxBody_ = frame.maxBody;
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
    const auto size = static_cast<std::uint32_t>(msg.size);
    const std::uint32_t id = ++nextId_;
    Wire::EncodeRequestHeader(header_, id, msg.name, size);
    asio::const_buffer first(header_, sizeof header_);
    asio::const_buffer second(msg.data, size);
    if (size <= kCoalesceLimit) {
      const auto* bytes = static_cast<const unsigned char*>(msg.data);
      out_.assign(header_, header_ + sizeof header_);
      if (size != 0) out_.insert(out_.end(), bytes, bytes + size);
      first = asio::buffer(out_);
      second = asio::const_buffer();
    }
    Frame frame;
    const Status status = Exchange(first, second, deadline, frame, unsent);
    if (status != Status::Ok) return status;
    if (frame.kind != Wire::FrameKind::Reply || frame.id != id) {
      alive_ = false;
      channel_->Close();
      return Status::HostGone;
    }
    if (frame.hasBlob &&
        !reply->SetBlob(frame.bytes, static_cast<unsigned int>(frame.length))) {
      return Status::TooLarge;
    }
    return frame.status;
  }

  bool alive() const { return alive_; }

  // Ends the calls of a round trip that is late; from the watchdog.
  void ExpireBy(Clock::time_point now) override {
    if (deadline_.ExpireBy(now)) channel_->Interrupt();
  }

 private:
  std::string Named(const std::string& what) const {
    return EndpointError(endpoint_.text, what);
  }

  // Writes `first` and `second` and reads one frame, before `deadline`.
  // Ok with `frame` set; HostGone when the connection broke or a frame was
  // refused, TimedOut at the deadline (the connection is then dead).
  Status Exchange(asio::const_buffer first, asio::const_buffer second,
                  Clock::time_point deadline, Frame& frame, bool& unsent) {
    // The watchdog may end the calls from here on.
    deadline_.Set(deadline);
    std::error_code failed;
    const std::size_t written = channel_->WriteAll(first, second, failed);
    const bool got = !failed && ReadFrame(frame, failed);
    const bool late = deadline_.Clear();
    if (late) {
      alive_ = false;
      return Status::TimedOut;
    }
    if (!got) {
      alive_ = false;
      unsent = written == 0;
      return Status::HostGone;
    }
    return Status::Ok;
  }

  // Reads until one frame is whole; false when the connection failed or
  // the frame was refused.
  bool ReadFrame(Frame& frame, std::error_code& failed) {
    for (;;) {
      switch (reader_.Next(frame)) {
        case FrameReader::Result::Frame:
          return true;
        case FrameReader::Result::Fault:
          return false;
        case FrameReader::Result::NeedMore:
          break;
      }
      const FrameReader::Room room = reader_.Space();
      const std::size_t count =
          channel_->ReadSomeNow(asio::buffer(room.data, room.size), failed);
      if (failed) return false;
      reader_.Commit(count);
    }
  }

  Transport& transport_;
  const Endpoint& endpoint_;
  ExchangeLimits limits_;
  Watchdog& watchdog_;
  // Runs only to connect; the rest blocks.
  asio::io_context io_{1};
  std::unique_ptr<Channel> channel_;
  // By when the round trip in progress must be over.
  Deadline deadline_;
  FrameReader reader_;
  bool alive_ = true;
  std::uint32_t nextId_ = 0;
  std::uint32_t hostMaxBody_ = 0;
  unsigned char header_[Wire::kRequestFixedSize] = {};
  std::vector<unsigned char> out_;
};

class JoinLink : public Exchange::Link {
 public:
  JoinLink(Endpoint endpoint, const ExchangeLimits& limits)
      : Link(true),
        endpoint_(std::move(endpoint)),
        limits_(limits),
        transport_(MakeTransport(endpoint_)),
        // A few looks per limit: a late round trip ends within an eighth
        // of its limit after it.
        watchdog_(std::clamp<Clock::duration>(
            std::chrono::milliseconds(
                std::min(limits.replyMilliseconds, limits.frameMilliseconds)) /
                8,
            std::chrono::milliseconds(5), std::chrono::seconds(1))) {}

  // Makes the first connection, which checks the endpoint and its host.
  bool Start(std::string& error) override {
    auto connection = std::make_unique<ClientConnection>(*transport_, endpoint_,
                                                         limits_, watchdog_);
    if (connection->Open(IntroductionDeadline(Clock::now()), error) !=
        Status::Ok) {
      return false;
    }
    idle_.push_back(std::move(connection));
    return true;
  }

  Status Carry(const BlockMsg& msg, Reply* reply) override {
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::milliseconds(limits_.replyMilliseconds);
    std::unique_ptr<ClientConnection> connection = Take();
    bool fresh = false;
    for (;;) {
      if (connection == nullptr) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (left_) return Status::HostGone;
        }
        connection = std::make_unique<ClientConnection>(*transport_, endpoint_,
                                                        limits_, watchdog_);
        std::string ignored;
        const Status opened = connection->Open(
            std::min(deadline, IntroductionDeadline(start)), ignored);
        if (opened != Status::Ok) return opened;
        fresh = true;
      }
      bool unsent = false;
      const Status status = connection->RoundTrip(msg, reply, deadline, unsent);
      if (connection->alive()) {
        Give(std::move(connection));
        return status;
      }
      // The others in the pool were most likely cut off with it.
      DropIdle();
      if (!unsent || fresh) return status;
      connection.reset();
    }
  }

  void Leave() override {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = true;
    idle_.clear();
  }

  HostStatistics Statistics() const override { return {}; }

  std::string ServedEndpoint() const override { return endpoint_.text; }

 private:
  Clock::time_point IntroductionDeadline(Clock::time_point from) const {
    return from + std::chrono::milliseconds(limits_.frameMilliseconds);
  }

  std::unique_ptr<ClientConnection> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_ || idle_.empty()) return nullptr;
    std::unique_ptr<ClientConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  void Give(std::unique_ptr<ClientConnection> connection) {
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
  // Before the connections, which it watches while they live.
  Watchdog watchdog_;
  std::mutex mutex_;
  bool left_ = false;
  std::vector<std::unique_ptr<ClientConnection>> idle_;
};

}  // namespace

std::unique_ptr<Exchange::Link> MakeJoin(const Endpoint& endpoint,
                                         const ExchangeLimits& limits) {
  return std::make_unique<JoinLink>(endpoint, limits);
}

}  // namespace ZKIPC::Net
