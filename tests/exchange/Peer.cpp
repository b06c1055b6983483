// A peer process for the tests between processes.
//
//   qorvmail_exchange_peer host ENDPOINT
//       hosts the exchange with an AnsweringClerk on its master office,
//       prints "ready", and serves until it is killed (5 minutes at most)
//   qorvmail_exchange_peer register ENDPOINT TAG THREADS COUNT
//       joins; THREADS threads register COUNT sources each through one
//       clerk and check every answer; prints "registered N", exits 0 when
//       every answer was the sender's own
//   qorvmail_exchange_peer join ENDPOINT
//       joins with a time limit of 5 s and prints "joined", or
//       "not joined: " and the error; exits 0 when it joined
//   qorvmail_exchange_peer send ENDPOINT NAME STATUS
//       joins, sends one message NAME, prints "status S" and the blob,
//       exits 0 when S is STATUS
//   qorvmail_exchange_peer raw ENDPOINT FAULT
//       speaks the frames by hand and breaks them: garbage (an unknown
//       kind after the introduction), magic (a hello of another magic),
//       oversize (a request that announces 4 GiB), trickle (a request, a
//       byte every 250 ms), introduce (a hello without a secret, from a
//       peer that the host should refuse), wrong-secret (over tcp:, a hello
//       whose secret differs in one bit): exits 0 when the host then
//       closes the connection. half: writes half a request, prints "sent half"
//       and waits to be killed.
//   qorvmail_exchange_peer stop
//       makes a Util::StopRequest, prints "waiting" and waits at most a
//       minute for a stop; prints "stopped by WHAT" and exits 0, or
//       "stopped by nothing" and exits 1
//   qorvmail_exchange_peer as-uid UID MODE ...      (Linux, as root)
//       takes the user id UID first, then runs MODE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Frames.h"
#include "Parties.h"
#include "Transport.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using QORV::Testing::AnsweringClerk;
using QORV::Testing::ExpectedId;
using QORV::Testing::SendingClerk;
using QORV::Testing::TestJoined;
using QORV::Testing::TestLimits;
using std::chrono::milliseconds;

int Host(const char* endpoint) {
  // The clerk is whole before the first message can reach it.
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  AnsweringClerk clerk(&master);
  std::string error;
  if (!exchange.Host(endpoint, TestLimits(), &error)) {
    std::fprintf(stderr, "peer: %s\n", error.c_str());
    return 2;
  }
  std::printf("ready\n");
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

// The frames by hand, over the library's own transport.
class RawPeer {
 public:
  bool Connect(const char* endpoint) {
    std::string error;
    ZKIPC::Net::Endpoint parsed;
    if (!ZKIPC::Net::ParseEndpoint(endpoint, parsed, error)) return false;
    transport_ = ZKIPC::Net::MakeTransport(parsed);
    auto connection = transport_->Connect(
        io_, ZKIPC::Net::Clock::now() + std::chrono::seconds(5));
    channel_ = std::move(connection.channel);
    token = connection.helloToken;
    return channel_ != nullptr;
  }

  // What the transport presents in a hello (over tcp:, the join secret).
  std::vector<unsigned char> token;

  // Sends a hello and reads the host's.
  bool Introduce() {
    const auto hello =
        ZKIPC::Wire::EncodeHello(1u << 20, token.data(), token.size());
    if (!Write(hello)) return false;
    ZKIPC::Wire::FrameReader reader(1u << 20);
    ZKIPC::Wire::Frame frame;
    const auto deadline = ZKIPC::Net::Clock::now() + std::chrono::seconds(5);
    while (ZKIPC::Net::Clock::now() < deadline) {
      switch (reader.Next(frame)) {
        case ZKIPC::Wire::FrameReader::Result::Frame:
          return frame.kind == ZKIPC::Wire::FrameKind::Hello;
        case ZKIPC::Wire::FrameReader::Result::Fault:
          return false;
        case ZKIPC::Wire::FrameReader::Result::NeedMore:
          break;
      }
      const auto room = reader.Space();
      bool ok = false;
      channel_->ReadSome(asio::buffer(room.data, room.size),
                         [&](const std::error_code& failed, std::size_t count) {
                           ok = !failed;
                           if (ok) reader.Commit(count);
                         });
      Run(milliseconds(5000));
      if (!ok) return false;
    }
    return false;
  }

  bool Write(const std::vector<unsigned char>& bytes) {
    bool ok = false;
    channel_->Write(
        asio::buffer(bytes), asio::const_buffer(),
        [&](const std::error_code& failed, std::size_t) { ok = !failed; });
    Run(milliseconds(5000));
    return ok;
  }

  // Writes `bytes` one every `pause` while it watches for the host to close
  // the connection; true as soon as it did.
  bool ClosedWhileTrickling(const std::vector<unsigned char>& bytes,
                            milliseconds pause) {
    bool closed = false;
    WatchForClose(closed);
    for (const unsigned char byte : bytes) {
      if (closed) return true;
      const unsigned char one[1] = {byte};
      channel_->Write(asio::buffer(one), asio::const_buffer(),
                      [&](const std::error_code& failed, std::size_t) {
                        if (failed) closed = true;
                      });
      io_.restart();
      io_.run_for(pause);
    }
    io_.restart();
    io_.run_for(std::chrono::seconds(3));
    return closed;
  }

  bool ClosedWithin(milliseconds timeout) {
    bool closed = false;
    WatchForClose(closed);
    io_.restart();
    io_.run_for(timeout);
    return closed;
  }

 private:
  void WatchForClose(bool& closed) {
    channel_->ReadSome(
        asio::buffer(scratch_),
        [this, &closed](const std::error_code& failed, std::size_t) {
          if (failed) {
            closed = true;
          } else {
            WatchForClose(closed);
          }
        });
  }

  void Run(milliseconds timeout) {
    io_.restart();
    io_.run_for(timeout);
  }

  asio::io_context io_;
  std::unique_ptr<ZKIPC::Net::Transport> transport_;
  std::unique_ptr<ZKIPC::Net::Channel> channel_;
  unsigned char scratch_[256] = {};
};

std::vector<unsigned char> RequestBytes(std::uint32_t announced,
                                        std::size_t payload) {
  unsigned char header[ZKIPC::Wire::kRequestFixedSize];
  char name[32] = "TEST.PING";
  ZKIPC::Wire::EncodeRequestHeader(header, 1, name, announced);
  std::vector<unsigned char> bytes(header, header + sizeof header);
  bytes.resize(bytes.size() + payload, 'x');
  return bytes;
}

int Raw(const char* endpoint, const std::string& fault) {
  RawPeer peer;
  if (!peer.Connect(endpoint)) return 2;
  bool closed = false;
  if (fault == "magic" || fault == "introduce" || fault == "wrong-secret") {
    std::vector<unsigned char> token;
    if (fault == "wrong-secret") {
      token = peer.token;
      if (token.empty()) return 2;
      token.back() ^= 1;
    }
    auto hello = ZKIPC::Wire::EncodeHello(1u << 20, token.data(), token.size());
    if (fault == "magic") hello[1] = 'X';
    closed = !peer.Write(hello) || peer.ClosedWithin(milliseconds(5000));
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
    } else if (fault == "half") {
      const auto bytes = RequestBytes(10, 10);
      if (!peer.Write(
              std::vector<unsigned char>(bytes.begin(), bytes.begin() + 25))) {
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
  if (argc > 3 && std::string(argv[1]) == "as-uid") {
    const auto uid = static_cast<uid_t>(std::atoi(argv[2]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    argc -= 2;
    argv += 2;
  }
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "host" && argc == 3) return Host(argv[2]);
  if (mode == "register" && argc == 6) {
    return Register(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "join" && argc == 3) return Join(argv[2]);
  if (mode == "send" && argc == 5) {
    return Send(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (mode == "raw" && argc == 4) return Raw(argv[2], argv[3]);
  if (mode == "stop" && argc == 2) return AwaitStop();
  std::fprintf(stderr, "usage: see the comment at the top of Peer.cpp\n");
  return 2;
}
