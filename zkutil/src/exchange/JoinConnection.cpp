#include "JoinConnection.h"

#include <thread>
#include <utility>
#include <vector>

#include "Crypto.h"
#include "Endpoint.h"

namespace ZKIPC::Net {

using Wire::Frame;
using Wire::Pulled;
using Wire::PullFrame;
using Wire::Verdict;

namespace {

// Introductions tried, while time remains, when the host closes them before
// its verdict: a host that many connect to closes those that have waited
// longest.
constexpr int kIntroductionAttempts = 8;
// How often a Join that waits for its host tries again.
constexpr std::chrono::milliseconds kJoinRetry{25};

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

}  // namespace

Status ClientConnection::Open(Clock::time_point deadline, std::string& error,
                              bool& cutOff) {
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

Status ClientConnection::RoundTrip(const BlockMsg& msg, Reply* reply,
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

void ClientConnection::SayGoodbye() {
  writer_.SetGoodbye();
  std::error_code ignored;
  stream_->WriteAll(asio::buffer(writer_.first(), writer_.firstSize()),
                    asio::const_buffer(), ignored);
}

bool ClientConnection::WaitForFrame(Frame& frame, std::string& error) {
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

bool ClientConnection::WriteBeat(Clock::time_point deadline) {
  static constexpr unsigned char kBeat[] = {
      static_cast<unsigned char>(Wire::FrameKind::Beat)};
  beatDeadline_.Set(deadline);
  std::error_code failed;
  stream_->WriteAll(asio::buffer(kBeat), asio::const_buffer(), failed);
  lastSent_ = Clock::now();
  return !beatDeadline_.ClearWasExpired() && !failed;
}

bool ClientConnection::HostRunsAsThisUser(std::string& error) {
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

bool ClientConnection::PrepareHello(Wire::Transcript& transcript,
                                    std::string& error) {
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

Status ClientConnection::Introduce(Clock::time_point deadline, Frame& frame,
                                   std::string& error, bool& cutOff) {
  bool unsent = false;
  const Status status = WriteAndReadAnswer(deadline, frame, unsent);
  if (status == Status::Ok) return status;
  if (reader_.fault() == Wire::FrameFault::BadVersion) {
    error = Named(
        Refusal(Verdict::OtherVersion, reader_.otherVersion(), endpoint_.file));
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

Status ClientConnection::Unexpected(const Frame& frame, std::string& error) {
  alive_ = false;
  if (frame.kind != Wire::FrameKind::Verdict) {
    error = Named("the host answered the introduction with another frame");
    return Status::Refused;
  }
  error = Named(Refusal(frame.verdict, frame.version, endpoint_.file));
  return frame.verdict == Verdict::Full ? Status::HostFull : Status::Refused;
}

Status ClientConnection::WriteAndReadAnswer(Clock::time_point deadline,
                                            Frame& frame, bool& unsent) {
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

bool ClientConnection::DrainBeats() {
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

bool ClientConnection::ReadFrame(Frame& frame, std::error_code& failed,
                                 bool& noRoom) {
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

}  // namespace ZKIPC::Net
