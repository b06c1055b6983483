// The exchange between real processes and the faults it must survive: a
// host killed during a SendMsg, a sender killed halfway through a frame,
// peers that send garbage, oversized lengths or trickle, a handler that
// throws, many processes and many threads sending at once. Peers are the
// test program qorvmail_exchange_peer; every wait is bounded and every
// process is gone when its test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Parties.h"
#include "Process.h"
#include "QORVMail/SourceClerk.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

using std::chrono::seconds;
using ZKIPC::Status;

constexpr char kPeer[] = "qorvmail_exchange_peer";

// The tests' own side of the exchange, at a TestEndpoint.
struct Host : TestHost {
  explicit Host(const TestEndpoint& endpoint,
                const ZKIPC::ExchangeLimits& limits = PatientLimits())
      : TestHost(endpoint.c_str(), limits) {}
};
struct Joined : TestJoined {
  explicit Joined(const TestEndpoint& endpoint)
      : TestJoined(endpoint.c_str()) {}
};

// Waits until `done` holds, for at most `timeout`.
template <class Condition>
bool Eventually(Condition done, seconds timeout = seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the peer to its end and gives its exit status and first line.
int RunPeer(const std::vector<std::string>& args, std::string* firstLine,
            seconds timeout = seconds(120)) {
  const auto peer = Process::Start(kPeer, args);
  if (peer == nullptr) return -1;
  std::string line;
  if (firstLine != nullptr && peer->ReadLine(line, timeout)) *firstLine = line;
  int status = -1;
  return peer->Wait(timeout, status) ? status : -1;
}

// Every test runs over this platform's local transport and over tcp:.
class ProcessTest : public testing::TestWithParam<EndpointKind> {
 protected:
  // The clerks' destructors may throw; testing::Test's may not.
  ~ProcessTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
};

TEST_P(ProcessTest, ManyProcessesRegisterAtOnceAndEachGetsItsOwnAnswers) {
  constexpr int processes = 64;
  constexpr int kEach = 1000;
  const TestEndpoint endpoint("many", GetParam());
  Host host(endpoint);
  ASSERT_TRUE(host.hosting) << host.error;

  std::vector<std::unique_ptr<Process>> peers;
  for (int p = 0; p < processes; ++p) {
    peers.push_back(Process::Start(
        kPeer, {"register", endpoint.text(), "p" + std::to_string(p), "1",
                std::to_string(kEach)}));
    ASSERT_NE(peers.back(), nullptr);
  }
  for (auto& peer : peers) {
    std::string line;
    EXPECT_TRUE(peer->ReadLine(line, seconds(600)));
    EXPECT_EQ(line, "registered " + std::to_string(kEach));
    int status = -1;
    ASSERT_TRUE(peer->Wait(seconds(60), status));
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(host.clerk.registrations, processes * kEach) << "none lost";
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.carriedMessages,
            static_cast<std::uint64_t>(processes) * kEach);
  EXPECT_EQ(stats.acceptedConnections, static_cast<std::uint64_t>(processes));
}

TEST_P(ProcessTest, EachOfSixteenThreadsGetsItsOwnReplies) {
  const TestEndpoint endpoint("threads", GetParam());
  Host host(endpoint);
  ASSERT_TRUE(host.hosting) << host.error;
  std::string line;
  EXPECT_EQ(RunPeer({"register", endpoint.text(), "t", "16", "250"}, &line), 0);
  EXPECT_EQ(line, "registered 4000");
  EXPECT_EQ(host.clerk.registrations, 4000);
  EXPECT_LE(host.exchange.Statistics().acceptedConnections, 16u)
      << "a connection per sending thread at most";
}

TEST_P(ProcessTest, AHostKilledDuringASendFailsItPromptlyAndANewHostServes) {
  const TestEndpoint endpoint("killed", GetParam());
  auto host = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(host->WaitForLine("ready", seconds(60)));
  Joined joined(endpoint);
  ASSERT_TRUE(joined.joined) << joined.error;
  const SendingClerk clerk(&joined.office);
  EXPECT_EQ(clerk.Register(41, "before"), ExpectedId(41));

  std::atomic<Status> status{Status::Ok};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    status = joined.Send(kHangName);
    returned = true;
  });
  ASSERT_TRUE(host->WaitForLine("delivering", seconds(60)));
  host->Kill();
  int ignored = 0;
  ASSERT_TRUE(host->Wait(seconds(30), ignored));
  const auto killed = std::chrono::steady_clock::now();
  // The reply limit is a minute: an answer within seconds is the broken
  // connection's, not a time-out.
  EXPECT_TRUE(Eventually([&] { return returned.load(); }, seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, seconds(10));
  sender.join();
  EXPECT_EQ(status, Status::HostGone);
  EXPECT_EQ(joined.Send(kPingName), Status::HostGone) << "no host now";
  EXPECT_EQ(clerk.Register(42, "meanwhile"), 0);

  // The dead host left its socket file; the new one replaces it.
  auto again = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(again->WaitForLine("ready", seconds(60)));
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  EXPECT_EQ(clerk.Register(43, "after"), ExpectedId(43));
}

// What a source's clerk learns of its registrations when the answer, or
// its absence, comes from a host in another process.
TEST_P(ProcessTest, ARegistrationSaysWhyItFailedOverTheExchange) {
  using Outcome = Registration::Outcome;
  const TestEndpoint endpoint("reasons", GetParam());
  auto host = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(host->WaitForLine("ready", seconds(60)));
  // The Registration of `source` through a clerk of `joined`.
  const auto registerOn = [](TestJoined& joined, const char* source) {
    char none[] = "";
    std::string text1 = source;
    const QORVSymSrcRegData record{41, 0, &text1[0], none, 0};
    SourceClerk clerk(&joined.office);
    return clerk.Register(record);
  };

  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  const struct {
    const char* source;
    Outcome outcome;
    Status status;
    const char* reason;
    std::string info;
  } cases[] = {
      {"alpha", Outcome::Registered, Status::Ok, "Registered",
       ExpectedInfo("alpha")},
      {kRefusedSource, Outcome::InvalidId, Status::Ok, "InvalidId", "no room"},
      {kMalformedSource, Outcome::MalformedReply, Status::Ok, "MalformedReply",
       ""},
      {kDeclinedSource, Outcome::Failed, Status::Unanswered, "Unanswered", ""},
      {kThrowingSource, Outcome::Failed, Status::HandlerFailed, "HandlerFailed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Registration registration = registerOn(joined, c.source);
    EXPECT_EQ(registration.Result(), c.outcome);
    EXPECT_EQ(registration.ExchangeStatus(), c.status);
    EXPECT_STREQ(registration.Reason(), c.reason);
    EXPECT_EQ(registration.SsId(),
              c.outcome == Outcome::Registered ? ExpectedId(41) : 0);
    const auto* info = static_cast<const char*>(registration.Info());
    EXPECT_EQ(
        info == nullptr ? "" : std::string(info, registration.InfoLength()),
        c.info);
  }

  // The limits of the joining side: an answer above its own size limit,
  // and one that comes after its time limit.
  ZKIPC::ExchangeLimits narrow = PatientLimits();
  narrow.maxMessageBytes = 16;  // the answer to "alpha" takes 24
  TestJoined small(endpoint.c_str(), narrow);
  ASSERT_TRUE(small.joined) << small.error;
  EXPECT_EQ(registerOn(small, "alpha").ExchangeStatus(), Status::TooLarge);
  ZKIPC::ExchangeLimits impatient = PatientLimits();
  impatient.replyMilliseconds = 500;
  TestJoined hurried(endpoint.c_str(), impatient);
  ASSERT_TRUE(hurried.joined) << hurried.error;
  EXPECT_EQ(registerOn(hurried, kSlowSource).ExchangeStatus(),
            Status::TimedOut);

  host->Kill();
  int ignored = 0;
  ASSERT_TRUE(host->Wait(seconds(30), ignored));
  const Registration gone = registerOn(joined, "alpha");
  EXPECT_EQ(gone.Result(), Outcome::Failed);
  EXPECT_STREQ(gone.Reason(), "HostGone");
}

TEST_P(ProcessTest,
       EveryPooledConnectionTakesTheFirstSendsToAHostThatCameBack) {
  const TestEndpoint endpoint("again", GetParam());
  auto host = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(host->WaitForLine("ready", seconds(60)));
  Joined joined(endpoint);
  ASSERT_TRUE(joined.joined) << joined.error;
  // Eight connections in the pool: eight messages at once.
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back(
        [&] { EXPECT_EQ(joined.Send(kSlowName), Status::Ok); });
  }
  for (std::thread& sender : senders) sender.join();

  host->Kill();
  int ignored = 0;
  ASSERT_TRUE(host->Wait(seconds(30), ignored));
  auto again = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(again->WaitForLine("ready", seconds(60)));
  // Each pooled connection is the dead host's: none may take a message
  // down with it.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(joined.Send(kPingName), Status::Ok) << "message " << i;
  }
}

// A host in the test process and a bystander that joins it, for the tests
// of what other peers do to them.
class HostileTest : public testing::TestWithParam<EndpointKind> {
 protected:
  // The clerk's destructor may throw; testing::Test's may not.
  ~HostileTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
  void SetUp() override {
    ASSERT_TRUE(host.hosting) << host.error;
    ASSERT_TRUE(bystander.joined) << bystander.error;
  }
  const TestEndpoint endpoint{"hostile", GetParam()};
  Host host{endpoint, TestLimits()};
  Joined bystander{endpoint};
};

TEST_P(HostileTest, ASenderKilledHalfwayThroughAFrameIsDroppedAlone) {
  // A large frame too, whose rest a TCP host waits for at once.
  std::uint64_t truncated = 0;
  for (const char* fault : {"half", "half-large"}) {
    SCOPED_TRACE(fault);
    auto peer = Process::Start(kPeer, {"raw", endpoint.text(), fault});
    ASSERT_TRUE(peer->WaitForLine("sent half", seconds(60)));
    EXPECT_EQ(host.exchange.Statistics().openConnections, 2u);
    peer->Kill();
    ++truncated;
    EXPECT_TRUE(Eventually([&] {
      const auto stats = host.exchange.Statistics();
      return stats.truncatedFrames == truncated && stats.openConnections == 1;
    }));
    EXPECT_EQ(bystander.Send(kPingName), Status::Ok);
  }
}

TEST_P(HostileTest, PeersThatBreakTheFramesAreCutOffAndTheOthersServed) {
  using Count = std::uint64_t ZKIPC::HostStatistics::*;
  const struct {
    const char* fault;
    Count counter;
  } cases[] = {
      {"garbage", &ZKIPC::HostStatistics::malformedFrames},
      {"magic", &ZKIPC::HostStatistics::malformedFrames},
      {"flags", &ZKIPC::HostStatistics::malformedFrames},
      {"old-version", &ZKIPC::HostStatistics::refusedVersions},
      {"oversize", &ZKIPC::HostStatistics::oversizedFrames},
      {"trickle", &ZKIPC::HostStatistics::lateFrames},
      {"stall-large", &ZKIPC::HostStatistics::lateFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::uint64_t before = host.exchange.Statistics().*c.counter;
    auto peer = Process::Start(kPeer, {"raw", endpoint.text(), c.fault});
    ASSERT_NE(peer, nullptr);
    // While the peer misbehaves, the bystander is answered as ever.
    int status = -1;
    int answered = 0;
    while (!peer->Wait(std::chrono::milliseconds(50), status)) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(bystander.Send(kPingName), Status::Ok);
      EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
      ASSERT_LT(++answered, 1000) << "the peer never ends";
    }
    EXPECT_EQ(status, 0) << "the host did not cut it off";
    EXPECT_TRUE(Eventually(
        [&] { return host.exchange.Statistics().*c.counter == before + 1; }));
    EXPECT_TRUE(Eventually(
        [&] { return host.exchange.Statistics().openConnections == 1; }));
  }
  EXPECT_EQ(bystander.Send(kPingName), Status::Ok);
}

TEST_P(ProcessTest, AThrowingHandlerFailsItsSenderAndTheHostGoesOn) {
  const TestEndpoint endpoint("throw", GetParam());
  Host host(endpoint);
  ASSERT_TRUE(host.hosting) << host.error;
  const std::string failed =
      std::to_string(static_cast<int>(Status::HandlerFailed));
  std::string line;
  EXPECT_EQ(RunPeer({"send", endpoint.text(), kThrowName, failed}, &line), 0)
      << line;
  EXPECT_EQ(line, "status " + failed + " ")
      << "the half-made answer is dropped";
  EXPECT_EQ(host.exchange.Statistics().handlerFailures, 1u);

  // The handlers learn who sent a carried message: the process, or over
  // tcp:, where the system does not name it, the sender's address.
  const auto peer =
      Process::Start(kPeer, {"send", endpoint.text(), kPingName, "0"});
  ASSERT_TRUE(peer->ReadLine(line, seconds(60)));
  if (GetParam() == EndpointKind::Tcp) {
    EXPECT_EQ(line.substr(0, line.rfind(':')), "status 0 pong 0 127.0.0.1");
  } else {
    EXPECT_EQ(line.substr(0, line.rfind(' ')),
              "status 0 pong " + std::to_string(peer->pid()));
  }
  int status = -1;
  ASSERT_TRUE(peer->Wait(seconds(60), status));
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProcessTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());
INSTANTIATE_TEST_SUITE_P(Transports, HostileTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());

}  // namespace
}  // namespace QORV::Testing
