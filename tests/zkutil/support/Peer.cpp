// A peer process for the tests between processes.
//
//   qorvmail_exchange_peer host ENDPOINT [SETTING...]
//       hosts the exchange with an AnsweringClerk on its master office
//       (SETTING: connections=N, peer=N, buffered=MIB, frame=MS,
//       monitors=MIB, threads=N, beat=MS, silence=MS: the heartbeat and
//       its timeout), prints "serving
//       ENDPOINT" and "ready", and serves until it is killed (5 minutes at
//       most)
//   qorvmail_exchange_peer register ENDPOINT TAG THREADS COUNT
//       joins; THREADS threads register COUNT sources each through one
//       clerk and check every answer; prints "registered N", exits 0 when
//       every answer was the sender's own
//   qorvmail_exchange_peer join ENDPOINT
//       joins with a time limit of 5 s and prints "joined", or
//       "not joined: " and the error; exits 0 when it joined
//   qorvmail_exchange_peer hold ENDPOINT
//       joins, sends a message, prints "joined" and waits to be killed
//       (5 minutes at most)
//   qorvmail_exchange_peer regain ENDPOINT MS
//       one peer by hand: a connection admitted and used, closed; MS
//       later another with the same identity, then its goodbye; prints
//       "regained", exits 0 when both were answered
//   qorvmail_exchange_peer claim ENDPOINT HEX
//       one peer by hand that claims the identity HEX (32 hex digits,
//       another peer's): admitted, a message answered, then its goodbye;
//       prints "claimed", exits 0 when all went through
//   qorvmail_exchange_peer send ENDPOINT NAME STATUS
//       joins, sends one message NAME, prints "status S" and the blob,
//       exits 0 when S is STATUS
//   qorvmail_exchange_peer raw ENDPOINT FAULT
//       speaks the frames by hand and breaks them: garbage (an unknown
//       kind after the introduction), magic (a hello of another magic),
//       flags (a hello with every flag), hello-proof (over tcp:, a hello
//       whose proof is one bit off), oversize (a request that announces
//       4 GiB), trickle (a request, a byte every 250 ms), introduce (a
//       hello and an empty proof, from a peer that the host should
//       refuse), wrong-secret (over tcp:, a proof one bit off), replay (a
//       whole connection, introduction and a message, sent again byte for
//       byte on a new one), stall-large (half of a request of 1 MiB,
//       then nothing): exits 0 when the host then closes the
//       connection. half, half-large: writes half a request (of 1 MiB),
//       prints "sent half" and waits to be killed. abandon: a connection closed
//       before its hello, and one closed after the host's hello; exits 0 when
//       the host sent that hello.
//   qorvmail_exchange_peer flood ENDPOINT COUNT SECONDS
//       opens COUNT connections that never introduce themselves (over tcp:
//       to the port of a served endpoint, without its file), prints
//       "flooding N", and for SECONDS opens again each that the host closes
//   qorvmail_exchange_peer hello-flood ENDPOINT THREADS SECONDS
//       THREADS threads each open connection after connection as fast as
//       the host answers them, each sending a hello and nothing more (over
//       tcp: without the endpoint's file: no secret), keeping the last few
//       hundred open; prints "flooding" once the first are open and
//       "opened N" after SECONDS
//   qorvmail_exchange_peer introduce ENDPOINT COUNT
//       COUNT introductions one after the other, each on a connection of
//       its own with an identity of its own, tried once; prints "admitted
//       A of COUNT, slowest MS ms" and exits 0
//   qorvmail_exchange_peer burst ENDPOINT COUNT NAMES
//       COUNT peers one after the other, each admitted on a connection
//       with an identity of its own, registering one of NAMES sources
//       (burst-0, burst-1...) and closing without a goodbye; prints
//       "burst N" and exits, so that all leave at once
//   qorvmail_exchange_peer idle ENDPOINT COUNT
//       COUNT connections, each admitted, then idle but for their
//       heartbeats: prints "idle N" and waits to be killed
//   qorvmail_exchange_peer mute ENDPOINT COUNT
//       as idle, without heartbeats: prints "mute N" and waits to be killed
//   qorvmail_exchange_peer announce ENDPOINT COUNT
//       COUNT admitted connections that each announce a 64 MiB request and
//       send ten bytes of it: prints "announced N", waits to be killed
//   qorvmail_exchange_peer hog ENDPOINT BIG SMALL
//       as announce, BIG requests of 64 MiB and then SMALL of 64 kB, but
//       sends 16 kB of each, so that the host holds room for all of it:
//       prints "hogging N" (BIG + SMALL), waits to be killed
//   qorvmail_exchange_peer grab ENDPOINT COUNT
//       tries COUNT connections, each introduced, all of one peer; prints
//       "admitted A of COUNT" and waits to be killed with those admitted
//   qorvmail_exchange_peer churn ENDPOINT COUNT
//       COUNT peers one after the other, each an identity of its own with
//       one connection, admitted, answered once and closed without a
//       goodbye: prints "churned N" and waits to be killed
//   qorvmail_exchange_peer monitors ENDPOINT COUNT
//       attaches COUNT monitors that never read: prints "monitoring N" and
//       waits to be killed
//   qorvmail_exchange_peer big ENDPOINT COUNT MIB
//       COUNT admitted connections that each send a request of MIB MiB at
//       once: prints "answered N", exits 0 when all were answered
//   qorvmail_exchange_peer stop
//       makes a Util::StopRequest, prints "waiting" and waits at most a
//       minute for a stop; prints "stopped by WHAT" and exits 0, or
//       "stopped by nothing" and exits 1
//   qorvmail_exchange_peer as-uid UID MODE ...      (Linux, as root)
//       takes the user id UID first, then runs MODE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Crypto.h"
#include "Frames.h"
#include "Parties.h"
#include "Transport.h"
#include "Watchdog.h"
#include "WireCoding.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using QORV::Testing::AnsweringClerk;
using QORV::Testing::ExpectedId;
using QORV::Testing::SendingClerk;
using QORV::Testing::TestJoined;
using QORV::Testing::TestLimits;
using std::chrono::milliseconds;

// The test limits, with what `settings` changes: "connections=N",
// "peer=N", "buffered=MIB", "frame=MS", "monitors=MIB".
ZKIPC::ExchangeLimits HostLimits(const std::vector<std::string>& settings) {
  ZKIPC::ExchangeLimits limits = TestLimits();
  for (const std::string& setting : settings) {
    const std::size_t equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    const auto value = static_cast<std::uint32_t>(
        std::strtoul(setting.c_str() + equals + 1, nullptr, 10));
    if (key == "connections") limits.maxConnections = value;
    if (key == "peer") limits.maxPeerConnections = value;
    if (key == "buffered") limits.maxBufferedBytes = value << 20;
    if (key == "frame") limits.frameMilliseconds = value;
    if (key == "monitors") limits.maxMonitorBytes = value << 20;
    if (key == "threads") limits.serveThreads = value;
    if (key == "beat") limits.heartbeatMilliseconds = value;
    if (key == "silence") limits.heartbeatTimeoutMilliseconds = value;
  }
  return limits;
}

int Host(const char* endpoint, const std::vector<std::string>& settings) {
  // The clerk is whole before the first message can reach it.
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  AnsweringClerk clerk(&master);
  std::string error;
  if (!exchange.Host(endpoint, HostLimits(settings), &error)) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 2;
  }
  std::printf("serving %s\nready\n", exchange.Endpoint().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

int Register(const char* endpoint, const std::string& tag, int threads,
             int count) {
  TestJoined joined(endpoint);
  if (!joined.joined) {
    std::fprintf(stderr, "peer: %s\n", joined.error.c_str());
    return 2;
  }
  const SendingClerk clerk(&joined.office);
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        const std::string text1 =
            tag + "-" + std::to_string(t) + "-" + std::to_string(i);
        const auto value1 = static_cast<std::uint32_t>(
            std::hash<std::string>()(text1) & 0xFFFFFFFFu);
        const short id =
            clerk.Register(value1, text1.c_str(), static_cast<std::uint32_t>(t),
                           static_cast<std::uint32_t>(i));
        if (id == ExpectedId(value1)) {
          ++answered;
        } else if (wrong++ < 5) {
          std::fprintf(stderr, "peer: %s answered %d\n", text1.c_str(), id);
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::printf("registered %d\n", answered.load());
  return wrong == 0 ? 0 : 1;
}

int Join(const char* endpoint) {
  ZKIPC::ExchangeLimits limits;
  limits.replyMilliseconds = 5000;
  TestJoined joined(endpoint, limits);
  if (!joined.joined) {
    std::printf("not joined: %s\n", joined.error.c_str());
    return 2;
  }
  std::printf("joined\n");
  return 0;
}

int Hold(const char* endpoint) {
  TestJoined joined(endpoint);
  if (!joined.joined || joined.Ping().empty()) {
    std::fprintf(stderr, "peer: %s\n", joined.error.c_str());
    return 2;
  }
  std::printf("joined\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 1;
}

int Send(const char* endpoint, const char* name, int expected) {
  TestJoined joined(endpoint);
  if (!joined.joined) {
    std::fprintf(stderr, "peer: %s\n", joined.error.c_str());
    return 2;
  }
  ZKIPC::Reply reply;
  const auto status = static_cast<int>(joined.Send(name, "payload", &reply));
  unsigned int size = 0;
  const void* blob = reply.BlobVal(&size, 0);
  std::printf("status %d %.*s\n", status, static_cast<int>(size),
              blob != nullptr ? static_cast<const char*>(blob) : "");
  return status == expected ? 0 : 1;
}

// What the hand-made peers of one thread share: the event loop that
// connects them, and the watchdog that ends their blocking calls once
// their time is over.
struct PeerThread {
  asio::io_context io;
  ZKIPC::Net::Watchdog watchdog{
      ZKIPC::Net::Watchdog::PeriodFor(milliseconds(250))};
};

// The frames by hand, over the library's own transport, with the joining
// side's blocking calls, each step within its time.
class RawPeer : public ZKIPC::Net::Watched {
 public:
  explicit RawPeer(PeerThread& thread)
      : io_(thread.io), watchdog_(thread.watchdog) {
    watchdog_.Watch(this);
  }
  ~RawPeer() override { watchdog_.Unwatch(this); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connect(const char* endpoint) {
    std::string error;
    ZKIPC::Net::Endpoint parsed;
    if (!ZKIPC::Net::ParseEndpoint(endpoint, parsed, error)) return false;
    transport_ = ZKIPC::Net::MakeTransport(parsed);
    auto connection = transport_->Connect(
        io_, ZKIPC::Net::Clock::now() + std::chrono::seconds(5));
    stream_ = std::move(connection.stream);
    proof_ = std::move(connection.proof);
    if (stream_ == nullptr) failure = "connect: " + connection.error;
    return stream_ != nullptr;
  }

  // How a hand-made introduction goes wrong.
  enum class Proving { Right, Empty, OneBitOff };

  // The introduction up to the host's verdict: true when it admitted this
  // peer.
  bool Introduce(Proving proving = Proving::Right) {
    return SendHello() && AnswerHost(proving) && ReadFrame(frame_) &&
           frame_.kind == ZKIPC::Wire::FrameKind::Verdict &&
           frame_.verdict == ZKIPC::Wire::Verdict::Admitted;
  }

  // The identity this peer introduces itself with (none by default).
  void SetIdentity(const ZKIPC::Wire::Identity& identity) {
    transcript_.joining.peer = identity;
  }

  // The first step alone: a hello of this peer, with its proof as the
  // library makes it.
  bool SendHello() { return Write(HelloBytes()); }
  std::vector<unsigned char> HelloBytes() {
    transcript_.joining.maxBody = 1u << 20;
    std::string ignored;
    ZKIPC::Net::RandomBytes(transcript_.joining.nonce.data(),
                            transcript_.joining.nonce.size(), ignored);
    ZKIPC::Wire::Transcript hello;
    hello.joining = transcript_.joining;
    std::vector<unsigned char> proof;
    Proof().Make(hello, ZKIPC::Net::Role::JoinHello, proof, ignored);
    writer_.SetHello(transcript_.joining, proof.data(), proof.size());
    return writer_.Bytes();
  }

  // Reads the host's hello and sends the proof.
  bool AnswerHost(Proving proving) {
    if (!ReadFrame(frame_) || frame_.kind != ZKIPC::Wire::FrameKind::Hello) {
      return false;
    }
    transcript_.host = ZKIPC::Wire::Hello::Of(frame_);
    std::vector<unsigned char> proof;
    std::string error;
    if (proving != Proving::Empty &&
        !Proof().Make(transcript_, ZKIPC::Net::Role::Join, proof, error)) {
      return false;
    }
    if (proving == Proving::OneBitOff) {
      if (proof.empty()) return false;
      proof.back() ^= 1;
    }
    writer_.SetProof(proof.data(), proof.size());
    return Write(writer_.Bytes());
  }

  // Sends a request and reads its reply: true when it came.
  bool Ping() { return Request("TEST.PING", "x"); }
  bool Request(const char* text, const std::string& payload) {
    char name[ZKIPC::Wire::kNameSize] = {};
    std::strncpy(name, text, sizeof name - 1);
    writer_.SetRequest(1, name, payload.data(),
                       static_cast<std::uint32_t>(payload.size()));
    return Write(writer_.Bytes()) && ReadFrame(frame_) &&
           frame_.kind == ZKIPC::Wire::FrameKind::Reply;
  }

  // The next frame but the host's heartbeats, within `timeout`.
  bool ReadFrame(ZKIPC::Wire::Frame& frame,
                 milliseconds timeout = milliseconds(5000)) {
    deadline_.Set(ZKIPC::Net::Clock::now() + timeout);
    std::error_code error;
    const ZKIPC::Wire::Pulled pulled = ZKIPC::Wire::PullFrame(
        reader_, frame, true, [&](unsigned char* data, std::size_t size) {
          return stream_->ReadSomeWaiting(asio::buffer(data, size), error);
        });
    if (pulled == ZKIPC::Wire::Pulled::Ended) return Failed("read", error);
    deadline_.ClearWasExpired();
    if (pulled == ZKIPC::Wire::Pulled::Frame) return true;
    failure = pulled == ZKIPC::Wire::Pulled::Fault ? "read: a malformed frame"
                                                   : "read: no memory";
    return false;
  }

  // Writes `bytes` whole, within `timeout`, and keeps them in what this
  // peer sent.
  bool Write(const std::vector<unsigned char>& bytes,
             milliseconds timeout = milliseconds(5000)) {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    deadline_.Set(ZKIPC::Net::Clock::now() + timeout);
    std::error_code error;
    stream_->WriteAll(asio::buffer(bytes), asio::const_buffer(), error);
    if (error) return Failed("write", error);
    deadline_.ClearWasExpired();
    return true;
  }

  const ZKIPC::Wire::Frame& frame() const { return frame_; }

  // Writes `bytes` one every `pause`, and looks after each pause whether
  // the host closed the connection; true as soon as it did.
  bool ClosedWhileTrickling(const std::vector<unsigned char>& bytes,
                            milliseconds pause) {
    for (const unsigned char byte : bytes) {
      const unsigned char one[1] = {byte};
      std::error_code failed;
      stream_->WriteAll(asio::buffer(one), asio::const_buffer(), failed);
      if (failed) return true;
      std::this_thread::sleep_for(pause);
      if (ClosedNow()) return true;
    }
    return ClosedWithin(std::chrono::seconds(3));
  }

  // Whether the host closes the connection within `timeout`, whatever it
  // sends before (a verdict that refuses, say).
  bool ClosedWithin(milliseconds timeout) {
    deadline_.Set(ZKIPC::Net::Clock::now() + timeout);
    std::error_code failed;
    while (!failed) stream_->ReadSomeWaiting(asio::buffer(scratch_), failed);
    return !deadline_.ClearWasExpired();
  }

  // A heartbeat, as a joined exchange sends on an idle connection.
  bool Beat() {
    ZKIPC::Wire::FrameWriter beat;
    beat.SetBeat();
    const std::vector<unsigned char> bytes = beat.Bytes();
    deadline_.Set(ZKIPC::Net::Clock::now() + milliseconds(5000));
    std::error_code failed;
    stream_->WriteAll(asio::buffer(bytes), asio::const_buffer(), failed);
    return !deadline_.ClearWasExpired() && !failed;
  }

  // Ends the connection.
  void Close() { stream_->Close(); }

  // Ends the blocking call of a step past its time; from the watchdog.
  void ExpireBy(ZKIPC::Net::Clock::time_point now) override {
    if (deadline_.ExpireBy(now)) stream_->Interrupt();
  }

  // Everything this peer wrote, as a relay would have recorded it.
  std::vector<unsigned char> sent;
  // Why the last step that failed did.
  std::string failure;

 private:
  const ZKIPC::Net::Proof& Proof() const {
    return proof_ != nullptr ? *proof_ : ZKIPC::Net::NoProof();
  }

  // Whether the host has closed the connection, from what came until now.
  bool ClosedNow() {
    std::error_code failed;
    while (stream_->ReadSomeNow(asio::buffer(scratch_), failed) != 0) {
    }
    return static_cast<bool>(failed);
  }

  // Ends a step that failed with `error`, or whose time ran out.
  bool Failed(const char* step, const std::error_code& error) {
    failure = std::string(step) + ": " +
              (deadline_.ClearWasExpired() ? std::string("timed out")
                                           : error.message());
    return false;
  }

  asio::io_context& io_;
  ZKIPC::Net::Watchdog& watchdog_;
  std::unique_ptr<ZKIPC::Net::Transport> transport_;
  std::unique_ptr<ZKIPC::Net::JoinedStream> stream_;
  // By when the step in progress must be over.
  ZKIPC::Net::Deadline deadline_;
  std::shared_ptr<const ZKIPC::Net::Proof> proof_;
  ZKIPC::Wire::Transcript transcript_;
  ZKIPC::Wire::FrameReader reader_{1u << 20};
  ZKIPC::Wire::FrameWriter writer_;
  ZKIPC::Wire::Frame frame_;
  unsigned char scratch_[256] = {};
};

std::vector<unsigned char> RequestBytes(std::uint32_t announced,
                                        std::size_t payload) {
  char name[ZKIPC::Wire::kNameSize] = "TEST.PING";
  const std::string bytes(payload, 'x');
  ZKIPC::Wire::FrameWriter writer;
  writer.SetRequest(1, name, bytes.data(),
                    static_cast<std::uint32_t>(bytes.size()));
  std::vector<unsigned char> frame = writer.Bytes();
  // The length as announced, whatever follows.
  ZKIPC::Wire::EncodeFixed32(frame.data() + ZKIPC::Wire::kRequestFixedSize - 4,
                             announced);
  return frame;
}

int Regain(const char* endpoint, int pause) {
  ZKIPC::Wire::Identity identity;
  identity.fill(0x5A);
  PeerThread thread;
  bool answered = false;
  {
    RawPeer first(thread);
    first.SetIdentity(identity);
    answered = first.Connect(endpoint) && first.Introduce() && first.Ping();
  }
  std::this_thread::sleep_for(milliseconds(pause));
  RawPeer second(thread);
  second.SetIdentity(identity);
  answered = answered && second.Connect(endpoint) && second.Introduce() &&
             second.Ping();
  ZKIPC::Wire::FrameWriter goodbye;
  goodbye.SetGoodbye();
  answered = answered && second.Write(goodbye.Bytes());
  std::printf("regained\n");
  return answered ? 0 : 1;
}

int Claim(const char* endpoint, const std::string& hex) {
  ZKIPC::Wire::Identity identity{};
  if (hex.size() != 2 * identity.size()) return 2;
  for (std::size_t i = 0; i < identity.size(); ++i) {
    identity[i] = static_cast<unsigned char>(
        std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  PeerThread thread;
  RawPeer peer(thread);
  peer.SetIdentity(identity);
  ZKIPC::Wire::FrameWriter goodbye;
  goodbye.SetGoodbye();
  const bool done = peer.Connect(endpoint) && peer.Introduce() && peer.Ping() &&
                    peer.Write(goodbye.Bytes());
  std::printf("claimed\n");
  return done ? 0 : 1;
}

int Raw(const char* endpoint, const std::string& fault) {
  PeerThread thread;
  RawPeer peer(thread);
  if (!peer.Connect(endpoint)) return 2;
  bool closed = false;
  if (fault == "old-version") {
    // A hello of the first version: the host says which it speaks.
    const std::vector<unsigned char> hello = {0x01, 0x5A, 0x4B, 0x49, 0x50,
                                              0x01, 0x00, 0x00, 0x00, 0x10,
                                              0x00, 0x00, 0x00};
    ZKIPC::Wire::Frame frame;
    const bool told = peer.Write(hello) && peer.ReadFrame(frame) &&
                      frame.kind == ZKIPC::Wire::FrameKind::Verdict &&
                      frame.verdict == ZKIPC::Wire::Verdict::OtherVersion &&
                      frame.version == ZKIPC::Wire::kVersion;
    closed = told && peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "magic") {
    std::vector<unsigned char> hello = peer.HelloBytes();
    hello[1] = 'X';
    closed = !peer.Write(hello) || peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "flags") {
    // A hello with every flag, of which this version knows one.
    std::vector<unsigned char> hello = peer.HelloBytes();
    for (std::size_t i = 11; i < 15; ++i) hello[i] = 0xFF;
    closed = !peer.Write(hello) || peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "hello-proof") {
    // Over tcp:, a hello whose proof of the secret is one bit off.
    std::vector<unsigned char> hello = peer.HelloBytes();
    hello.back() ^= 1;
    closed = !peer.Write(hello) || peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "introduce") {
    // A hello from a peer that the host should refuse: of another user, or
    // over tcp: one without the secret, which proves nothing.
    closed = !peer.SendHello() || !peer.AnswerHost(RawPeer::Proving::Empty) ||
             peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "wrong-secret") {
    closed = !peer.SendHello() ||
             !peer.AnswerHost(RawPeer::Proving::OneBitOff) ||
             peer.ClosedWithin(milliseconds(5000));
  } else if (fault == "abandon") {
    peer.Close();
    RawPeer second(thread);
    ZKIPC::Wire::Frame frame;
    const bool greeted = second.Connect(endpoint) && second.SendHello() &&
                         second.ReadFrame(frame) &&
                         frame.kind == ZKIPC::Wire::FrameKind::Hello;
    second.Close();
    std::printf("abandoned\n");
    return greeted ? 0 : 1;
  } else if (fault == "replay") {
    // A whole connection, introduction and message, recorded and sent
    // again byte for byte on a new one: the host must refuse it before
    // the message.
    if (!peer.Introduce() || !peer.Ping()) return 2;
    RawPeer replayed(thread);
    if (!replayed.Connect(endpoint)) return 2;
    closed =
        !replayed.Write(peer.sent) || replayed.ClosedWithin(milliseconds(5000));
  } else {
    if (!peer.Introduce()) return 2;
    if (fault == "garbage") {
      closed = !peer.Write({0x7F, 1, 2, 3, 4, 5, 6, 7}) ||
               peer.ClosedWithin(milliseconds(5000));
    } else if (fault == "oversize") {
      closed = !peer.Write(RequestBytes(0xFFFFFF00u, 0)) ||
               peer.ClosedWithin(milliseconds(5000));
    } else if (fault == "trickle") {
      closed =
          peer.ClosedWhileTrickling(RequestBytes(10, 10), milliseconds(250));
    } else if (fault == "stall-large") {
      // Half of a large frame, then nothing: a host that waits for the
      // rest at once must still keep to its frame limit.
      const auto bytes = RequestBytes(1u << 20, std::size_t{1} << 19);
      closed = !peer.Write(bytes) || peer.ClosedWithin(milliseconds(5000));
    } else if (fault == "half" || fault == "half-large") {
      // A large one announces twice the payload that it holds.
      const bool large = fault == "half-large";
      const auto bytes = large ? RequestBytes(1u << 20, std::size_t{1} << 19)
                               : RequestBytes(10, 10);
      const std::ptrdiff_t sent =
          large ? static_cast<std::ptrdiff_t>(bytes.size()) : 25;
      if (!peer.Write(std::vector<unsigned char>(bytes.begin(),
                                                 bytes.begin() + sent))) {
        return 2;
      }
      std::printf("sent half\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::minutes(5));
      return 1;
    } else {
      return 2;
    }
  }
  if (closed) std::printf("disconnected\n");
  return closed ? 0 : 1;
}

// Opens a connection that will never introduce itself: over tcp: to the
// port that the endpoint names, without the file, which another user
// cannot read.
std::unique_ptr<ZKIPC::Net::JoinedStream> Silent(asio::io_context& io,
                                                 const char* endpoint) {
  std::string error;
  ZKIPC::Net::Endpoint parsed;
  if (!ZKIPC::Net::ParseEndpoint(endpoint, parsed, error)) return nullptr;
  const auto deadline = ZKIPC::Net::Clock::now() + std::chrono::seconds(5);
  if (parsed.scheme == ZKIPC::Net::Scheme::Tcp) {
    const asio::ip::tcp::endpoint address(
        asio::ip::make_address(parsed.address), parsed.port);
    return ZKIPC::Net::ConnectBefore(io, address, deadline, parsed.text,
                                     ZKIPC::Net::MakeJoinedSocketStream)
        .stream;
  }
  return ZKIPC::Net::MakeTransport(parsed)->Connect(io, deadline).stream;
}

// Whether the host has answered on `stream`, or closed it: anything that
// came counts.
bool HostAnswered(ZKIPC::Net::JoinedStream& stream) {
  unsigned char byte[1];
  std::error_code failed;
  return stream.ReadSomeNow(asio::buffer(byte), failed) != 0 || failed;
}

// COUNT connections that never introduce themselves, each opened again as
// soon as the host closes it, for SECONDS.
int Flood(const char* endpoint, std::size_t count, int seconds) {
  asio::io_context io;
  std::vector<std::unique_ptr<ZKIPC::Net::JoinedStream>> open;
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = Silent(io, endpoint);
    if (stream != nullptr) open.push_back(std::move(stream));
  }
  std::printf("flooding %zu\n", open.size());
  std::fflush(stdout);
  std::size_t again = 0;
  const auto end = ZKIPC::Net::Clock::now() + std::chrono::seconds(seconds);
  while (ZKIPC::Net::Clock::now() < end) {
    for (auto& stream : open) {
      if (stream == nullptr || HostAnswered(*stream)) {
        stream = Silent(io, endpoint);
        ++again;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::printf("opened again %zu\n", again);
  return open.empty() ? 1 : 0;
}

// Connections that each send a hello and wait, opened as fast as the host
// takes them by `threads` threads for `seconds` (see the top). Each thread
// has a few connections that the host has not answered yet, so that it
// goes at the host's pace and the system's queue of connections stays
// short; those it answered (or closed) stay open, the last few hundred,
// so that the host's pending ones stay full.
int HelloFlood(const char* endpoint, int threads, int seconds) {
  constexpr std::size_t kUnanswered = 16;
  const std::size_t kept = 1024 / static_cast<std::size_t>(threads) + 1;
  std::atomic<std::size_t> opened{0};
  std::atomic<int> started{0};
  const auto end = ZKIPC::Net::Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> flooders;
  for (int t = 0; t < threads; ++t) {
    flooders.emplace_back([&] {
      ZKIPC::Wire::Hello hello;
      hello.maxBody = 1u << 20;
      std::string ignored;
      ZKIPC::Net::RandomBytes(hello.peer.data(), hello.peer.size(), ignored);
      ZKIPC::Net::RandomBytes(hello.nonce.data(), hello.nonce.size(), ignored);
      ZKIPC::Wire::FrameWriter writer;
      writer.SetHello(hello, nullptr, 0);
      const std::vector<unsigned char> bytes = writer.Bytes();
      asio::io_context io;
      std::vector<std::unique_ptr<ZKIPC::Net::JoinedStream>> unanswered;
      std::vector<std::unique_ptr<ZKIPC::Net::JoinedStream>> open(kept);
      std::size_t next = 0;
      bool counted = false;
      while (ZKIPC::Net::Clock::now() < end) {
        while (unanswered.size() < kUnanswered) {
          auto stream = Silent(io, endpoint);
          if (stream == nullptr) break;
          std::error_code failed;
          stream->WriteAll(asio::buffer(bytes), asio::const_buffer(), failed);
          unanswered.push_back(std::move(stream));
          ++opened;
        }
        for (auto& stream : unanswered) {
          if (!HostAnswered(*stream)) continue;
          auto& slot = open[next++ % kept];
          if (slot != nullptr) slot->Close();
          slot = std::move(stream);
        }
        unanswered.erase(
            std::remove(unanswered.begin(), unanswered.end(), nullptr),
            unanswered.end());
        if (!counted && next >= kept) {
          counted = true;
          ++started;
        }
        std::this_thread::yield();
      }
    });
  }
  while (started < threads && ZKIPC::Net::Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::printf("flooding\n");
  std::fflush(stdout);
  for (std::thread& flooder : flooders) flooder.join();
  std::printf("opened %zu\n", opened.load());
  return 0;
}

// COUNT introductions, one at a time, each tried once.
int Introduce(const char* endpoint, int count) {
  PeerThread thread;
  int admitted = 0;
  auto slowest = ZKIPC::Net::Clock::duration::zero();
  for (int i = 0; i < count; ++i) {
    ZKIPC::Wire::Identity identity;
    std::string ignored;
    ZKIPC::Net::RandomBytes(identity.data(), identity.size(), ignored);
    const auto start = ZKIPC::Net::Clock::now();
    RawPeer peer(thread);
    peer.SetIdentity(identity);
    if (peer.Connect(endpoint) && peer.Introduce()) ++admitted;
    slowest = std::max(slowest, ZKIPC::Net::Clock::now() - start);
  }
  std::printf("admitted %d of %d, slowest %lld ms\n", admitted, count,
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(slowest).count()));
  return 0;
}

// Keeps the block of each registration sent to its office.
class BlockKeeper : public SymSrcMailClerk {
 public:
  explicit BlockKeeper(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~BlockKeeper() noexcept(false) override = default;
  BlockKeeper(const BlockKeeper&) = delete;
  BlockKeeper& operator=(const BlockKeeper&) = delete;
  std::string block;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply*) override {
    block.assign(static_cast<const char*>(msg.data), msg.size);
    return 0;
  }
};

// The block of a registration of `source`, as a clerk sends it.
std::string RegistrationBlock(const std::string& source) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  BlockKeeper keeper(&master);
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  SendingClerk(&sender).Register(1, source.c_str());
  return keeper.block;
}

// COUNT peers that register and go without a goodbye (see the top), from
// a few threads at once.
int Burst(const char* endpoint, int count, int names) {
  std::vector<std::string> blocks;
  for (int n = 0; n < names; ++n) {
    blocks.push_back(RegistrationBlock("burst-" + std::to_string(n)));
  }
  const int threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::atomic<int> made{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < threads; ++t) {
    makers.emplace_back([&, t] {
      PeerThread thread;
      for (int i = t; i < count; i += threads) {
        ZKIPC::Wire::Identity identity;
        std::string ignored;
        ZKIPC::Net::RandomBytes(identity.data(), identity.size(), ignored);
        RawPeer peer(thread);
        peer.SetIdentity(identity);
        if (peer.Connect(endpoint) && peer.Introduce() &&
            peer.Request(QORV::kRegisterMsgName,
                         blocks[static_cast<std::size_t>(i % names)])) {
          ++made;
        }
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  std::printf("burst %d\n", made.load());
  return made == count ? 0 : 1;
}

// COUNT connections, each introduced and admitted; then what `each` does
// with it. Prints "MODE N" once all are done and waits to be killed;
// meanwhile, if `beats`, a heartbeat on each every 250 ms, as a joined
// exchange sends, so that the host keeps them.
template <class Each>
int Many(const char* endpoint, std::size_t count, const char* mode, Each each,
         bool beats = false) {
  PeerThread thread;
  std::vector<std::unique_ptr<RawPeer>> peers;
  auto lastBeat = ZKIPC::Net::Clock::now();
  const auto beatAll = [&] {
    if (!beats || ZKIPC::Net::Clock::now() - lastBeat < milliseconds(250)) {
      return;
    }
    lastBeat = ZKIPC::Net::Clock::now();
    for (const auto& peer : peers) peer->Beat();
  };
  for (std::size_t i = 0; i < count; ++i) {
    auto peer = std::make_unique<RawPeer>(thread);
    if (!peer->Connect(endpoint) || !peer->Introduce() || !each(*peer)) {
      std::fprintf(stderr, "peer: connection %zu failed\n", i);
      return 1;
    }
    peers.push_back(std::move(peer));
    beatAll();
  }
  std::printf("%s %zu\n", mode, peers.size());
  std::fflush(stdout);
  const auto end = ZKIPC::Net::Clock::now() + std::chrono::minutes(5);
  while (ZKIPC::Net::Clock::now() < end) {
    beatAll();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return 0;
}

// COUNT connections tried, with one identity; those admitted are held.
int Grab(const char* endpoint, std::size_t count) {
  PeerThread thread;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < count; ++i) {
    auto peer = std::make_unique<RawPeer>(thread);
    if (peer->Connect(endpoint) && peer->Introduce()) {
      peers.push_back(std::move(peer));
    }
  }
  std::printf("admitted %zu of %zu\n", peers.size(), count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

// COUNT peers in turn, each gone without a goodbye while this process
// lives on: the host keeps each for its grace.
int Churn(const char* endpoint, std::size_t count) {
  PeerThread thread;
  std::size_t churned = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ZKIPC::Wire::Identity identity;
    std::string error;
    if (!ZKIPC::Net::RandomBytes(identity.data(), identity.size(), error)) {
      return 2;
    }
    RawPeer peer(thread);
    peer.SetIdentity(identity);
    if (peer.Connect(endpoint) && peer.Introduce() && peer.Ping()) ++churned;
  }
  std::printf("churned %zu\n", churned);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return churned == count ? 0 : 1;
}

int Monitors(const char* endpoint, std::size_t count) {
  std::vector<std::unique_ptr<ZKIPC::Monitor>> monitors;
  for (std::size_t i = 0; i < count; ++i) {
    auto monitor = std::make_unique<ZKIPC::Monitor>();
    std::string error;
    if (!monitor->Attach(endpoint, TestLimits(), &error)) {
      std::fprintf(stderr, "peer: %s\n", error.c_str());
      return 1;
    }
    monitors.push_back(std::move(monitor));
  }
  std::printf("monitoring %zu\n", monitors.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

// COUNT connections that each send a request of MIB MiB at once, and read
// the replies: exits 0 when every one was answered.
int Big(const char* endpoint, int count, std::size_t mebibytes) {
  const std::string payload(mebibytes << 20, 'B');
  char name[ZKIPC::Wire::kNameSize] = "TEST.PING";
  ZKIPC::Wire::FrameWriter writer;
  writer.SetRequest(1, name, payload.data(),
                    static_cast<std::uint32_t>(payload.size()));
  const std::vector<unsigned char> request = writer.Bytes();
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < count; ++i) {
    senders.emplace_back([&, i] {
      PeerThread thread;
      RawPeer peer(thread);
      ZKIPC::Wire::Frame frame;
      const auto start = std::chrono::steady_clock::now();
      const char* step = "connect";
      const bool ok =
          peer.Connect(endpoint) && (step = "introduce", peer.Introduce()) &&
          (step = "request", peer.Write(request, milliseconds(120000))) &&
          (step = "reply", peer.ReadFrame(frame, milliseconds(120000)));
      if (ok && frame.kind == ZKIPC::Wire::FrameKind::Reply &&
          frame.status == ZKIPC::Status::Ok) {
        ++answered;
        return;
      }
      // Which step failed, and how, to tell a refusal from a timeout.
      const long long after = std::chrono::duration_cast<milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
      const ZKIPC::Wire::Frame& last = ok ? frame : peer.frame();
      std::fprintf(stderr,
                   "peer: sender %d failed at %s after %lld ms (%s), last "
                   "frame kind %d status %d verdict %d\n",
                   i, step, after, ok ? "not an answer" : peer.failure.c_str(),
                   static_cast<int>(last.kind), static_cast<int>(last.status),
                   static_cast<int>(last.verdict));
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::printf("answered %d\n", answered.load());
  return answered == count ? 0 : 1;
}

int AwaitStop() {
  // Before any thread starts, as a program makes it.
  Util::StopRequest stop;
  std::printf("waiting\n");
  std::fflush(stdout);
  const char* why = stop.WaitFor(60000);
  std::printf("stopped by %s\n", why != nullptr ? why : "nothing");
  return why != nullptr ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
#if !defined(_WIN32)
  // As many connections as the system lets this process have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc > 3 && std::string(argv[1]) == "as-uid") {
    const auto uid = static_cast<uid_t>(std::atoi(argv[2]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    argc -= 2;
    argv += 2;
  }
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "host" && argc >= 3) {
    return Host(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "register" && argc == 6) {
    return Register(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "join" && argc == 3) return Join(argv[2]);
  if (mode == "hold" && argc == 3) return Hold(argv[2]);
  if (mode == "regain" && argc == 4) return Regain(argv[2], std::atoi(argv[3]));
  if (mode == "send" && argc == 5) {
    return Send(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (mode == "raw" && argc == 4) return Raw(argv[2], argv[3]);
  if (mode == "claim" && argc == 4) return Claim(argv[2], argv[3]);
  const auto count = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  if (mode == "flood" && argc == 5) {
    return Flood(argv[2], count, std::atoi(argv[4]));
  }
  if (mode == "hello-flood" && argc == 5) {
    return HelloFlood(argv[2], std::max(1, std::atoi(argv[3])),
                      std::atoi(argv[4]));
  }
  if (mode == "introduce" && argc == 4) {
    return Introduce(argv[2], std::atoi(argv[3]));
  }
  if (mode == "burst" && argc == 5) {
    return Burst(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  }
  if (mode == "idle" && argc == 4) {
    return Many(
        argv[2], count, "idle", [](RawPeer&) { return true; }, true);
  }
  if (mode == "mute" && argc == 4) {
    return Many(argv[2], count, "mute", [](RawPeer&) { return true; });
  }
  if (mode == "announce" && argc == 4) {
    // 64 MiB announced, ten bytes sent.
    return Many(argv[2], count, "announced", [](RawPeer& peer) {
      return peer.Write(RequestBytes(64u << 20, 10));
    });
  }
  if (mode == "grab" && argc == 4) return Grab(argv[2], count);
  if (mode == "monitors" && argc == 4) return Monitors(argv[2], count);
  if (mode == "churn" && argc == 4) return Churn(argv[2], count);
  if (mode == "hog" && argc == 5) {
    // The large ones first, then small ones that take what room is left.
    std::size_t big = count;
    const std::size_t small = std::strtoul(argv[4], nullptr, 10);
    return Many(argv[2], big + small, "hogging", [&big](RawPeer& peer) {
      const std::uint32_t size = big != 0 ? 64u << 20 : 64u << 10;
      if (big != 0) --big;
      return peer.Write(RequestBytes(size, 16u << 10));
    });
  }
  if (mode == "big" && argc == 5) {
    return Big(argv[2], static_cast<int>(count),
               std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "stop" && argc == 2) return AwaitStop();
  std::fprintf(stderr, "usage: see the comment at the top of Peer.cpp\n");
  return 2;
}
