// The hosting side of an exchange between processes.
//
// The host runs one I/O context per thread. One HostConnection per peer,
// owned by the operations pending on it (each completion handler holds a
// shared_ptr), lives on one of them: read what has come, take each whole frame,
// and for a request deliver it right there, on that I/O thread, through the
// host's own office on the exchange, then write the reply and read on. A
// connection never reads while it delivers or writes, so a peer that sends
// faster than it reads is held back by its own socket.
//
// Time limits: a connection records the moment by which the frame it waits
// for must be whole (the introduction after accept, a frame once its first
// bytes came, a reply being written); a sweep on a timer closes the
// connections whose moment passed. No deadline runs while a delivery does,
// nor between frames.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Frames.h"
#include "Link.h"
#include "Transport.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameFault;
using Wire::FrameReader;

// Blobs and payloads up to this size go out in one write with their header.
constexpr std::size_t kCoalesceLimit = std::size_t{16} * 1024;

struct Counters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> carried{0};
  std::atomic<std::uint64_t> handlerFailures{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> oversized{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> late{0};
};

class HostLink;

class HostConnection : public std::enable_shared_from_this<HostConnection> {
 public:
  HostConnection(HostLink& host, std::unique_ptr<Channel> channel);
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Begins with the introduction; from any thread.
  void Start();
  // Ends the connection; from any thread.
  void Stop();
  // Ends it if the moment by which its frame had to be whole has passed;
  // from any thread.
  void ExpireBy(Clock::time_point now);

 private:
  void ReadMore();
  void OnRead(const std::error_code& failed, std::size_t count);
  // Takes the frames already read, until more bytes are needed or an
  // answer waits to be written.
  void Process();
  // Each answers its frame; true when the connection must wait (for the
  // answer to be written, or because it closed), false to go on.
  bool OnHello(const Frame& frame);
  bool OnRequest(const Frame& frame);
  bool Send(asio::const_buffer first, asio::const_buffer second);
  void Fail(std::atomic<std::uint64_t>& counter);
  void Close();
  void SetDeadline(bool set);
  // Runs `work` and closes the connection if it runs out of memory.
  template <class Work>
  void Guarded(Work&& work);

  HostLink& host_;
  std::unique_ptr<Channel> channel_;
  asio::any_io_executor executor_;
  FrameReader reader_;
  std::atomic<Clock::rep> deadline_{0};  // 0: none
  bool admitted_ = false;
  bool closed_ = false;
  std::uint32_t peerMaxBody_ = 0;
  ConnectionContext context_;
  std::vector<unsigned char> out_;
  unsigned char replyHeader_[Wire::kReplyFixedSize] = {};
  std::optional<Reply> reply_;
};

class HostLink : public Exchange::Link {
 public:
  HostLink(Exchange& exchange, const Endpoint& endpoint,
           const ExchangeLimits& limits)
      : Link(false),
        limits_(limits),
        endpoint_(endpoint),
        transport_(MakeTransport(endpoint)),
        office_(PostOfficeRole::Sender, exchange) {
    std::uint32_t threads = limits_.hostThreads;
    if (threads == 0) {
      threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    }
    // One context per thread, each run by that thread alone: a connection
    // lives on one of them, so its work never hops between threads.
    for (std::uint32_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    sweep_.emplace(*contexts_.front());
  }

  ~HostLink() override { Stop(); }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Start(std::string& error) override {
    listener_ = transport_->Listen(*contexts_.front(), error);
    if (listener_ == nullptr) return false;
    listener_->Start(
        [this]() -> asio::io_context& {
          return *contexts_[next_++ % contexts_.size()];
        },
        [this](std::unique_ptr<Channel> channel) {
          Admit(std::move(channel));
        });
    ArmSweep();
    for (auto& context : contexts_) {
      threads_.emplace_back([io = context.get()] { Run(*io); });
    }
    return true;
  }

  Status Carry(const BlockMsg&, Reply*) override { return Status::NoMaster; }

  void Leave() override { Stop(); }

  // Leave, also for the destructor.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    for (auto& connection : Connections()) connection->Stop();
    if (listener_ != nullptr) listener_->Close();
    asio::post(sweep_->get_executor(), [this] { sweep_->cancel(); });
    // The threads end once the connections have wound down.
    work_.clear();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    listener_.reset();
  }

  HostStatistics Statistics() const override {
    HostStatistics s;
    s.acceptedConnections = counters.accepted;
    s.openConnections = counters.open;
    s.refusedPeers = counters.refused;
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

  void Forget(const HostConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
  }

  const ExchangeLimits& limits() const { return limits_; }
  const Transport& transport() const { return *transport_; }
  Clock::duration frameTime() const {
    return std::chrono::milliseconds(limits_.frameMilliseconds);
  }

  Counters counters;

 private:
  void Admit(std::unique_ptr<Channel> channel) {
    auto connection =
        std::make_shared<HostConnection>(*this, std::move(channel));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;  // dropped, and so closed
      connections_.emplace(connection.get(), connection);
    }
    connection->Start();
  }

  void ArmSweep() {
    // Often enough that a limit is kept to within an eighth of it.
    const auto period = std::clamp<Clock::duration>(
        frameTime() / 8, std::chrono::milliseconds(5), std::chrono::seconds(1));
    sweep_->expires_after(period);
    sweep_->async_wait([this](const std::error_code& cancelled) {
      if (cancelled) return;
      const auto now = Clock::now();
      for (auto& connection : Connections()) connection->ExpireBy(now);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) ArmSweep();
    });
  }

  // The connections alive now. Taken under the lock but used and released
  // outside it: the last reference may go there, and its destructor takes
  // the lock.
  std::vector<std::shared_ptr<HostConnection>> Connections() {
    std::vector<std::shared_ptr<HostConnection>> alive;
    std::lock_guard<std::mutex> lock(mutex_);
    alive.reserve(connections_.size());
    for (auto& entry : connections_) {
      if (auto connection = entry.second.lock()) alive.push_back(connection);
    }
    return alive;
  }

  static void Run(asio::io_context& io) {
    // A handler that throws ends its own work, not the thread.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
      }
    }
  }

  ExchangeLimits limits_;
  Endpoint endpoint_;
  std::unique_ptr<Transport> transport_;
  PostOffice office_;
  // Before the I/O objects, which may still hold connections when they go.
  std::mutex mutex_;
  bool stopping_ = false;
  std::unordered_map<const HostConnection*, std::weak_ptr<HostConnection>>
      connections_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_{0};
  std::optional<asio::steady_timer> sweep_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
};

HostConnection::HostConnection(HostLink& host, std::unique_ptr<Channel> channel)
    : host_(host),
      channel_(std::move(channel)),
      executor_(channel_->executor()),
      reader_(host.limits().maxMessageBytes) {}

HostConnection::~HostConnection() {
  if (admitted_) --host_.counters.open;
  host_.Forget(this);
}

template <class Work>
void HostConnection::Guarded(Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    Close();
  }
}

void HostConnection::Start() {
  deadline_ = (Clock::now() + host_.frameTime()).time_since_epoch().count();
  asio::post(executor_, [self = shared_from_this()] {
    self->Guarded([&] { self->ReadMore(); });
  });
}

void HostConnection::Stop() {
  asio::post(executor_, [self = shared_from_this()] { self->Close(); });
}

void HostConnection::ExpireBy(Clock::time_point now) {
  const Clock::rep due = deadline_;
  if (due == 0 || now.time_since_epoch().count() <= due) return;
  asio::post(executor_, [self = shared_from_this()] {
    const Clock::rep stillDue = self->deadline_;
    if (self->closed_ || stillDue == 0 ||
        Clock::now().time_since_epoch().count() <= stillDue) {
      return;
    }
    self->Fail(self->host_.counters.late);
  });
}

void HostConnection::SetDeadline(bool set) {
  if (!set) {
    deadline_ = 0;
  } else if (deadline_ == 0) {
    deadline_ = (Clock::now() + host_.frameTime()).time_since_epoch().count();
  }
}

void HostConnection::ReadMore() {
  const FrameReader::Room room = reader_.Space();
  channel_->ReadSome(asio::buffer(room.data, room.size),
                     [self = shared_from_this()](const std::error_code& failed,
                                                 std::size_t count) {
                       self->Guarded([&] { self->OnRead(failed, count); });
                     });
}

void HostConnection::OnRead(const std::error_code& failed, std::size_t count) {
  if (closed_) return;
  if (failed) {
    if (reader_.HasPartial()) {
      Fail(host_.counters.truncated);
    } else {
      Close();
    }
    return;
  }
  reader_.Commit(count);
  Process();
}

void HostConnection::Process() {
  for (;;) {
    if (closed_) return;
    Frame frame;
    switch (reader_.Next(frame)) {
      case FrameReader::Result::NeedMore:
        // The introduction's deadline stands until it is whole.
        if (admitted_) SetDeadline(reader_.HasPartial());
        ReadMore();
        return;
      case FrameReader::Result::Fault:
        Fail(reader_.fault() == FrameFault::TooLong ? host_.counters.oversized
                                                    : host_.counters.malformed);
        return;
      case FrameReader::Result::Frame:
        break;
    }
    const Wire::FrameKind expected =
        admitted_ ? Wire::FrameKind::Request : Wire::FrameKind::Hello;
    if (frame.kind != expected) {
      Fail(host_.counters.malformed);
      return;
    }
    // Goes on with the next frame here when the answer went at once.
    if (admitted_ ? OnRequest(frame) : OnHello(frame)) return;
  }
}

bool HostConnection::OnHello(const Frame& frame) {
  PeerIdentity peer;
  std::string ignored;
  if (!channel_->Peer(peer, ignored) || !host_.transport().SameUser(peer)) {
    Fail(host_.counters.refused);
    return true;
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
  out_ = Wire::EncodeHello(host_.limits().maxMessageBytes, nullptr, 0);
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

  SetDeadline(false);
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
  std::error_code failedNow;
  if (WriteAtOnce(*channel_, first, second, failedNow)) {
    if (failedNow) Close();
    return static_cast<bool>(failedNow);
  }
  SetDeadline(true);
  channel_->Write(
      first, second,
      [self = shared_from_this()](const std::error_code& failed, std::size_t) {
        if (self->closed_) return;
        if (failed) {
          self->Close();
          return;
        }
        self->SetDeadline(false);
        self->Guarded([&] { self->Process(); });
      });
  return true;
}

void HostConnection::Fail(std::atomic<std::uint64_t>& counter) {
  ++counter;
  Close();
}

void HostConnection::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_ = 0;
  channel_->Close();
}

}  // namespace

std::unique_ptr<Exchange::Link> MakeHost(Exchange& exchange,
                                         const Endpoint& endpoint,
                                         const ExchangeLimits& limits) {
  return std::make_unique<HostLink>(exchange, endpoint, limits);
}

}  // namespace ZKIPC::Net
