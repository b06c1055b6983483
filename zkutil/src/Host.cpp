// The hosting side of an exchange between processes.
//
// The listener accepts connections on an I/O thread of its own (Asio), and
// each connection is then served by a thread of its own with the system's
// blocking calls: read what has come, take each whole frame, and for a
// request deliver it right there, on that thread, through the host's own
// office on the exchange, then write the reply and read on. A connection
// never reads while it delivers or writes, so a peer that sends faster
// than it reads is held back by its own socket; and a round trip costs the
// host the two calls it must, on a thread that the system may run next to
// the sender's.
//
// Time limits: a connection's Deadline says by when the frame it waits for
// must be whole (the introduction after accept, a frame once its first
// bytes came, a reply being written); the watchdog ends the calls of a
// connection whose moment passed (Watchdog.h). No deadline runs while a
// delivery does, nor between frames.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "Frames.h"
#include "Link.h"
#include "Transport.h"
#include "Watchdog.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameFault;
using Wire::FrameReader;

// Blobs up to this size go out in one write with their header.
constexpr std::size_t kCoalesceLimit = std::size_t{16} * 1024;

struct Counters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> refusedSecrets{0};
  std::atomic<std::uint64_t> carried{0};
  std::atomic<std::uint64_t> handlerFailures{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> oversized{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> late{0};
};

class HostLink;

// One peer, served by the thread that Start makes.
class HostConnection : public Watched {
 public:
  HostConnection(HostLink& host, std::unique_ptr<Channel> channel);
  ~HostConnection() override;
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Starts the connection's thread. Throws std::system_error when the
  // system has no thread to give.
  void Start();
  // Ends the connection: its calls fail from now on, its thread ends once
  // a delivery that runs is over. From any thread, as often as needed.
  void Stop();
  // Waits for the thread; true when it ended within `patience`.
  bool Ended(Clock::duration patience);

  void ExpireBy(Clock::time_point now) override {
    if (deadline_.ExpireBy(now)) Interrupt();
  }

 private:
  // The channel is interrupted from other threads and closed by the
  // connection's own when it ends: never both at once, so that an
  // interrupt never reaches a descriptor that the system gave anew.
  void Interrupt() {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    if (!closed_) channel_->Interrupt();
  }
  void CloseChannel() {
    const std::lock_guard<std::mutex> lock(channelMutex_);
    closed_ = true;
    channel_->Close();
  }

  void Serve();
  // Reads until a frame is whole; false when the connection ended, counted.
  bool NextFrame(Frame& frame);
  // Each answers its frame; false when the connection ended.
  bool OnHello(const Frame& frame);
  bool OnRequest(const Frame& frame);
  bool Send(asio::const_buffer first, asio::const_buffer second);
  // Counts why a call failed, as the deadline or the frame being read
  // tell it.
  void CountFailure();

  HostLink& host_;
  std::unique_ptr<Channel> channel_;
  FrameReader reader_;
  Deadline deadline_;
  std::atomic<bool> stopping_{false};
  bool admitted_ = false;
  std::uint32_t peerMaxBody_ = 0;
  ConnectionContext context_;
  std::vector<unsigned char> out_;
  unsigned char replyHeader_[Wire::kReplyFixedSize] = {};
  std::optional<Reply> reply_;
  std::mutex channelMutex_;
  bool closed_ = false;
  std::mutex endedMutex_;
  std::condition_variable endedSignal_;
  bool ended_ = false;
  std::thread thread_;
};

class HostLink : public Exchange::Link {
 public:
  HostLink(Exchange& exchange, const Endpoint& endpoint,
           const ExchangeLimits& limits)
      : Link(false),
        limits_(limits),
        endpoint_(endpoint),
        transport_(MakeTransport(endpoint)),
        office_(PostOfficeRole::Sender, exchange),
        watchdog_(Watchdog::PeriodFor(
            std::chrono::milliseconds(limits.frameMilliseconds))),
        work_(asio::make_work_guard(io_)) {}

  ~HostLink() override { Stop(); }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Start(std::string& error) override {
    listener_ = transport_->Listen(io_, error);
    if (listener_ == nullptr) return false;
    listener_->Start(idle_, [this](std::unique_ptr<Channel> channel) {
      Admit(std::move(channel));
    });
    accepting_ = std::thread([this] {
      // A handler that throws ends its own work, not the thread.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
    return true;
  }

  Status Carry(const BlockMsg&, Reply*) override { return Status::NoMaster; }

  void Leave() override { Stop(); }

  std::string ServedEndpoint() const override { return transport_->Served(); }

  HostStatistics Statistics() const override {
    HostStatistics s;
    s.acceptedConnections = counters.accepted;
    s.openConnections = counters.open;
    s.refusedPeers = counters.refused;
    s.refusedSecrets = counters.refusedSecrets;
    s.carriedMessages = counters.carried;
    s.handlerFailures = counters.handlerFailures;
    s.malformedFrames = counters.malformed;
    s.oversizedFrames = counters.oversized;
    s.truncatedFrames = counters.truncated;
    s.lateFrames = counters.late;
    return s;
  }

  // Delivers as SendMsg does in process, through the host's own office.
  Status Deliver(const BlockMsg& msg, Reply* reply,
                 const ConnectionContext* context) {
    return office_.SendMsg(msg, reply, context);
  }

  const ExchangeLimits& limits() const { return limits_; }
  const Transport& transport() const { return *transport_; }
  Watchdog& watchdog() { return watchdog_; }
  Clock::duration frameTime() const {
    return std::chrono::milliseconds(limits_.frameMilliseconds);
  }

  Counters counters;

 private:
  // Leave, also for the destructor.
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (listener_ != nullptr) listener_->Close();
    work_.reset();
    if (accepting_.joinable()) accepting_.join();
    // No connection comes any more. Each is stopped until its thread ends:
    // a call that began just after the first stop is ended by the next.
    for (auto& connection : connections_) {
      do {
        connection->Stop();
      } while (!connection->Ended(std::chrono::milliseconds(20)));
    }
    connections_.clear();
    listener_.reset();
  }

  // On the accepting thread.
  void Admit(std::unique_ptr<Channel> channel) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // dropped, and so closed
    // Connections that ended go now, so that the list stays short.
    connections_.remove_if(
        [](const auto& connection) { return connection->Ended({}); });
    auto connection =
        std::make_unique<HostConnection>(*this, std::move(channel));
    try {
      connection->Start();
    } catch (const std::system_error&) {
      // No thread to serve it: closed as if refused.
      ++counters.refused;
      return;
    }
    connections_.push_back(std::move(connection));
  }

  ExchangeLimits limits_;
  Endpoint endpoint_;
  std::unique_ptr<Transport> transport_;
  PostOffice office_;
  // Before the connections, which it watches while they live.
  Watchdog watchdog_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::unique_ptr<HostConnection>> connections_;
  // The listener's context, run by the accepting thread; and the one that
  // the connections' sockets belong to, which no thread runs.
  asio::io_context io_{1};
  asio::io_context idle_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<Listener> listener_;
  std::thread accepting_;
};

HostConnection::HostConnection(HostLink& host, std::unique_ptr<Channel> channel)
    : host_(host),
      channel_(std::move(channel)),
      reader_(host.limits().maxMessageBytes) {
  host_.watchdog().Watch(this);
}

HostConnection::~HostConnection() {
  if (thread_.joinable()) thread_.join();
  host_.watchdog().Unwatch(this);
  CloseChannel();
}

void HostConnection::Start() {
  // The introduction must come within the frame time.
  deadline_.Set(Clock::now() + host_.frameTime());
  thread_ = std::thread([this] {
    try {
      Serve();
    } catch (const std::exception&) {
      // Out of memory for this peer: it is dropped.
    }
    // The peer learns at once that the connection is over.
    CloseChannel();
    if (admitted_) --host_.counters.open;
    const std::lock_guard<std::mutex> lock(endedMutex_);
    ended_ = true;
    endedSignal_.notify_all();
  });
}

void HostConnection::Stop() {
  stopping_ = true;
  Interrupt();
}

bool HostConnection::Ended(Clock::duration patience) {
  std::unique_lock<std::mutex> lock(endedMutex_);
  return endedSignal_.wait_for(lock, patience, [this] { return ended_; });
}

void HostConnection::Serve() {
  channel_->Block();
  Frame frame;
  while (!stopping_ && NextFrame(frame)) {
    const Wire::FrameKind expected =
        admitted_ ? Wire::FrameKind::Request : Wire::FrameKind::Hello;
    if (frame.kind != expected) {
      ++host_.counters.malformed;
      return;
    }
    if (!(admitted_ ? OnRequest(frame) : OnHello(frame))) return;
  }
}

bool HostConnection::NextFrame(Frame& frame) {
  for (;;) {
    switch (reader_.Next(frame)) {
      case FrameReader::Result::Frame:
        return true;
      case FrameReader::Result::Fault:
        ++(reader_.fault() == FrameFault::TooLong ? host_.counters.oversized
                                                  : host_.counters.malformed);
        return false;
      case FrameReader::Result::NeedMore:
        break;
    }
    // A frame, once begun, must come whole in time; the introduction's
    // deadline stands until it is whole.
    if (admitted_) {
      if (reader_.HasPartial()) {
        deadline_.SetIfUnset(Clock::now() + host_.frameTime());
      } else if (deadline_.Clear()) {
        ++host_.counters.late;
        return false;
      }
    }
    if (stopping_) return false;
    const FrameReader::Room room = reader_.Space();
    std::error_code failed;
    const std::size_t count =
        channel_->ReadSomeNow(asio::buffer(room.data, room.size), failed);
    if (failed) {
      CountFailure();
      return false;
    }
    reader_.Commit(count);
  }
}

void HostConnection::CountFailure() {
  if (stopping_) return;
  if (deadline_.Expired()) {
    ++host_.counters.late;
  } else if (reader_.HasPartial()) {
    ++host_.counters.truncated;
  }
}

bool HostConnection::OnHello(const Frame& frame) {
  PeerIdentity peer;
  switch (host_.transport().Admit(*channel_, frame.bytes, frame.length, peer)) {
    case Admission::Admitted:
      break;
    case Admission::OtherUser:
      ++host_.counters.refused;
      return false;
    case Admission::WrongSecret:
      ++host_.counters.refusedSecrets;
      return false;
  }
  admitted_ = true;
  ++host_.counters.accepted;
  ++host_.counters.open;
  peerMaxBody_ = frame.maxBody;
  context_.processId = peer.processId;
  context_.userId = peer.userId;
  const std::size_t length =
      std::min(peer.user.size(), sizeof context_.user - 1);
  std::memcpy(context_.user, peer.user.data(), length);
  context_.user[length] = '\0';
  const std::vector<unsigned char> token = host_.transport().HostToken();
  out_ = Wire::EncodeHello(host_.limits().maxMessageBytes, token.data(),
                           token.size());
  return Send(asio::buffer(out_), asio::const_buffer());
}

bool HostConnection::OnRequest(const Frame& frame) {
  // The name as SetName would have made it: at most 30 characters, the
  // rest zero, whatever the peer put there.
  char name[BlockMsg::kMaxNameLength + 1] = {};
  for (int i = 0; i < BlockMsg::kMaxNameLength && frame.name[i] != 0; ++i) {
    name[i] = static_cast<char>(frame.name[i]);
  }
  BlockMsg msg;
  msg.SetName(name);
  msg.data = frame.length != 0 ? frame.bytes : nullptr;
  msg.size = Util::ConvertSizeToLong(frame.length);

  // No limit for the peer while its message is delivered.
  if (deadline_.Clear()) {
    ++host_.counters.late;
    return false;
  }
  reply_.emplace();
  Status status = Status::HandlerFailed;
  try {
    status = host_.Deliver(msg, &*reply_, &context_);
  } catch (...) {
    // The sender learns of it from the status; the exception ends here.
    ++host_.counters.handlerFailures;
    reply_.emplace();
  }
  ++host_.counters.carried;

  unsigned int size = 0;
  const void* blob = reply_->BlobVal(&size, 0);
  if (blob != nullptr && size > peerMaxBody_) {
    status = Status::TooLarge;
    blob = nullptr;
    size = 0;
  }
  Wire::EncodeReplyHeader(replyHeader_, frame.id, status, blob != nullptr,
                          size);
  if (size <= kCoalesceLimit) {
    out_.assign(replyHeader_, replyHeader_ + sizeof replyHeader_);
    const auto* bytes = static_cast<const unsigned char*>(blob);
    if (size != 0) out_.insert(out_.end(), bytes, bytes + size);
    return Send(asio::buffer(out_), asio::const_buffer());
  }
  return Send(asio::buffer(replyHeader_), asio::buffer(blob, size));
}

bool HostConnection::Send(asio::const_buffer first, asio::const_buffer second) {
  // The peer must take the answer in time; the introduction's deadline
  // covers the host's hello too.
  deadline_.SetIfUnset(Clock::now() + host_.frameTime());
  std::error_code failed;
  channel_->WriteAll(first, second, failed);
  const bool late = deadline_.Clear();
  if (late && !stopping_) ++host_.counters.late;
  return !failed && !late;
}

}  // namespace

std::unique_ptr<Exchange::Link> MakeHost(Exchange& exchange,
                                         const Endpoint& endpoint,
                                         const ExchangeLimits& limits) {
  return std::make_unique<HostLink>(exchange, endpoint, limits);
}

}  // namespace ZKIPC::Net
