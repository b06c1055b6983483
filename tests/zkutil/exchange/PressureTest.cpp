// What a host holds when peers press it, with real processes over this
// platform's local transport and tcp:: floods of connections that never
// introduce themselves (from another user where the tests can make one),
// many idle connections, peers that announce much and send little, large
// frames at once, and the caps on introductions and admissions. The host
// runs in a process of its own where the test measures it: its threads and
// memory as the system tells them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Parties.h"
#include "Process.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

using std::chrono::seconds;
using ZKIPC::Status;

constexpr char kPeer[] = "qorvmail_exchange_peer";
constexpr std::uint64_t kMiB = 1u << 20;

// The sanitizers keep memory of their own: the memory figures mean nothing
// there.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A host in a process of its own, with the test limits and `settings`
// (see Peer.cpp).
struct HostProcess {
  explicit HostProcess(const TestEndpoint& endpoint,
                       const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args = {"host", endpoint.text()};
    args.insert(args.end(), settings.begin(), settings.end());
    process = Process::Start(kPeer, args);
    std::string line;
    if (process != nullptr && process->ReadLine(line, seconds(60)) &&
        line.rfind("serving ", 0) == 0) {
      served = line.substr(8);
    }
    ready = process != nullptr && process->WaitForLine("ready", seconds(60));
  }

  Process::Usage Usage(bool withAddressSpace = false) const {
    Process::Usage usage;
    EXPECT_TRUE(process->Measure(usage, withAddressSpace));
    return usage;
  }

  std::unique_ptr<Process> process;
  std::string served;  // with the port a tcp: host took
  bool ready = false;
};

class PressureTest : public testing::TestWithParam<EndpointKind> {
 protected:
  // The clerks' destructors may throw; testing::Test's may not.
  ~PressureTest() noexcept override {}  // NOLINT(modernize-use-equals-default)

  // The peer's command that presses the host: from another user where the
  // transport lets one reach it (tcp:), else from this one.
  std::vector<std::string> Presser(std::vector<std::string> args) const {
    return GetParam() == EndpointKind::Tcp ? AsAnotherUser(std::move(args))
                                           : args;
  }
};

TEST_P(PressureTest, ANewSourceGetsInInTimeWhileSilentConnectionsFlood) {
  const TestEndpoint endpoint("flood", GetParam());
  HostProcess host(endpoint);
  ASSERT_TRUE(host.ready);
  const Process::Usage idle = host.Usage();
  const std::size_t count = ConnectionsAvailable(2000);
  auto flood = Process::Start(
      kPeer, Presser({"flood", host.served, std::to_string(count), "4"}));
  ASSERT_TRUE(
      flood->WaitForLine("flooding " + std::to_string(count), seconds(60)));

  // While it floods, sources come one after the other, each with a
  // connection of its own.
  auto slowest = std::chrono::steady_clock::duration::zero();
  Process::Usage most;
  int sources = 0;
  const auto end = std::chrono::steady_clock::now() + seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    TestJoined joined(endpoint.c_str());
    ASSERT_TRUE(joined.joined) << joined.error;
    const SendingClerk clerk(&joined.office);
    ASSERT_EQ(clerk.Register(7, "source"), ExpectedId(7));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ++sources;
    const Process::Usage now = host.Usage();
    most.threads = std::max(most.threads, now.threads);
    most.resident = std::max(most.resident, now.resident);
  }
  const auto slowestMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf(
      "%d sources during a flood of %zu: slowest %lld ms, host "
      "threads %llu, resident %+lld kB\n",
      sources, count, static_cast<long long>(slowestMs),
      static_cast<unsigned long long>(most.threads),
      static_cast<long long>(most.resident - idle.resident) / 1024);
  // Starved, a source waited out its whole time limit (10 s by default);
  // here it is served as the others allow it, some milliseconds (the
  // figure printed), with room for a loaded machine.
  EXPECT_LT(slowestMs, 5000);
  EXPECT_LT(most.threads, 64u);
  if (!kSanitized) {
    EXPECT_LT(most.resident, idle.resident + 8 * kMiB);
  }
  int status = -1;
  ASSERT_TRUE(flood->Wait(seconds(60), status));
  EXPECT_EQ(status, 0);
}

TEST_P(PressureTest, SingleIntroductionsGetInWhileHellosFlood) {
  // A hello needs no secret: a flood of them, as fast as the host takes
  // connections, must not cut introductions that prove themselves, each
  // tried once (Join tries again when cut: this counts every cut).
  if (GetParam() != EndpointKind::Tcp) {
    GTEST_SKIP() << "only the host's user reaches a local endpoint, and the "
                    "system proves its hellos";
  }
  const TestEndpoint endpoint("hellos", GetParam());
  HostProcess host(endpoint);
  ASSERT_TRUE(host.ready);
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  auto flood = Process::Start(kPeer, Presser({"hello-flood", host.served,
                                              std::to_string(threads), "240"}));
  ASSERT_TRUE(flood->WaitForLine("flooding", seconds(60)));
  constexpr int kIntroductions = 200;
  auto legitimate = Process::Start(
      kPeer, {"introduce", endpoint.text(), std::to_string(kIntroductions)});
  std::string line;
  ASSERT_TRUE(legitimate->ReadLine(line, seconds(200)));
  int status = -1;
  EXPECT_FALSE(flood->Wait(seconds(0), status)) << "flooded to the end";
  flood->Kill();
  std::printf("during a hello flood from %u threads: %s\n", threads,
              line.c_str());
  int admitted = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "admitted %d", &admitted), 1) << line;
  // At most 1 % cut.
  EXPECT_GE(admitted, kIntroductions - kIntroductions / 100) << line;
}

TEST_P(PressureTest, ManyIdleConnectionsCostTheHostNoThreads) {
  const TestEndpoint endpoint("idle", GetParam());
  const std::size_t count = ConnectionsAvailable(ManyConnections());
  // All of one peer, which may have as many.
  HostProcess host(endpoint, {"connections=" + std::to_string(count + 8),
                              "peer=" + std::to_string(count)});
  ASSERT_TRUE(host.ready);
  const Process::Usage idle = host.Usage();
  auto peers =
      Process::Start(kPeer, {"idle", endpoint.text(), std::to_string(count)});
  ASSERT_TRUE(
      peers->WaitForLine("idle " + std::to_string(count), seconds(300)));
  const Process::Usage held = host.Usage();
  std::printf("%zu idle connections: host threads %llu, %lld bytes each\n",
              count, static_cast<unsigned long long>(held.threads),
              static_cast<long long>(held.resident - idle.resident) /
                  static_cast<long long>(count));
  EXPECT_LT(held.threads, 64u);
  // About 2 KiB each: its channel, its reader's small buffer, which the
  // peer's heartbeats touch, its deadlines and its share's entry.
  if (!kSanitized) {
    EXPECT_LT(held.resident, idle.resident + count * 2560);
  }

  // And a new source is served as ever.
  const auto start = std::chrono::steady_clock::now();
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(SendingClerk(&joined.office).Register(9, "late"), ExpectedId(9));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("a new source beside them: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_LT(took, seconds(1));
}

TEST_P(PressureTest, PeersThatAnnounceMuchAndSendLittleHoldLittle) {
  const TestEndpoint endpoint("announce", GetParam());
  HostProcess host(endpoint, {"frame=60000"});
  ASSERT_TRUE(host.ready);
  // Once before it is measured: the host's threads take their memory the
  // first time they serve, whatever they serve.
  const auto announce = [&] {
    auto peers = Process::Start(kPeer, {"announce", endpoint.text(), "32"});
    EXPECT_TRUE(peers->WaitForLine("announced 32", seconds(120)));
    return peers;
  };
  announce().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Process::Usage before = host.Usage(true);
  const auto peers = announce();
  const Process::Usage after = host.Usage(true);
  std::printf(
      "32 peers announcing 64 MiB: host address space %+lld kB\n",
      static_cast<long long>(after.addressSpace - before.addressSpace) / 1024);
  // Each peer's 64 MiB would add 2 GiB. A thread that first allocates in
  // another malloc arena adds 64 MiB of address space it has not touched,
  // so a few of those are noise, not a reservation.
  if (!kSanitized) {
    EXPECT_LT(after.addressSpace, before.addressSpace + 4 * 64 * kMiB);
  }
}

TEST_P(PressureTest, LargeFramesAtOnceKeepTheHostWithinItsBudget) {
  const TestEndpoint endpoint("big", GetParam());
  // Frames that wait their turn must not run out of time meanwhile, nor
  // the senders, which make their 64 MiB after their admission and do not
  // beat, be taken as silent meanwhile (slowly under ThreadSanitizer).
  HostProcess host(endpoint, {"buffered=256", "frame=60000", "silence=60000"});
  ASSERT_TRUE(host.ready);
  const Process::Usage before = host.Usage();
  std::string line;
  auto peers = Process::Start(kPeer, {"big", endpoint.text(), "16", "64"});
  ASSERT_TRUE(peers->ReadLine(line, seconds(300)));
  EXPECT_EQ(line, "answered 16") << "each waited for room, none was refused";
  const Process::Usage after = host.Usage();
  std::printf(
      "16 frames of 64 MiB at once: host at most %+lld kB resident\n",
      static_cast<long long>(after.peakResident - before.resident) / 1024);
  if (!kSanitized) {
    EXPECT_LT(after.peakResident, before.resident + (256 + 64) * kMiB);
  }
}

TEST_P(PressureTest, OnePeerAtItsShareOfMemoryStallsNoOtherPeer) {
  const TestEndpoint endpoint("memshare", GetParam());
  HostProcess host(endpoint, {"frame=60000", "peer=1024"});
  ASSERT_TRUE(host.ready);
  // One peer's frames, begun and never ended, each with room held for all
  // of it: large ones, then small ones that fill what room is left, more
  // than the host's whole budget together.
  auto hog = Process::Start(kPeer, {"hog", endpoint.text(), "12", "600"});
  ASSERT_TRUE(hog->WaitForLine("hogging 612", seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Without shares these waited for room until their reply's time ran out.
  ZKIPC::ExchangeLimits limits = PatientLimits();
  limits.replyMilliseconds = 5000;
  TestJoined joined(endpoint.c_str(), limits);
  ASSERT_TRUE(joined.joined) << joined.error;
  for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
    const std::string payload(size, 'o');
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(joined.Send(kPingName, payload), Status::Ok);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    const auto slowestMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf(
        "frames of %zu kB beside one peer at its share: slowest %lld ms\n",
        size >> 10, static_cast<long long>(slowestMs));
    // Some milliseconds (the figure printed), with room for a loaded
    // machine.
    EXPECT_LT(slowestMs, 1000);
  }
}

TEST_P(PressureTest, MonitorsThatNeverReadKeepTheHostWithinItsBudget) {
  const TestEndpoint endpoint("deafmonitors", GetParam());
  HostProcess host(endpoint, {"monitors=16"});
  ASSERT_TRUE(host.ready);
  constexpr std::size_t kMonitors = 50;
  auto monitors = Process::Start(
      kPeer, {"monitors", endpoint.text(), std::to_string(kMonitors)});
  ASSERT_TRUE(monitors->WaitForLine("monitoring " + std::to_string(kMonitors),
                                    seconds(120)));
  const Process::Usage before = host.Usage();
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  const std::string payload(std::size_t{1} << 20, 'm');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(joined.Send("NOBODY.ANSWERS", payload), Status::Unanswered);
  }
  const Process::Usage after = host.Usage();
  std::printf(
      "%zu monitors that never read, 40 messages of 1 MiB: host at most "
      "%+lld kB resident\n",
      kMonitors,
      static_cast<long long>(after.peakResident - before.resident) / 1024);
  // Each monitor's queue of 8 MiB would hold 400 MiB, more than the whole
  // budget; the monitors' 16 MiB and the frames leave the host far below
  // that.
  if (!kSanitized) {
    EXPECT_LT(after.peakResident, before.resident + 64 * kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PressureTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());

// The caps on introductions and admissions, with the host in this process
// so that its statistics can be read.
class AdmissionTest : public testing::TestWithParam<EndpointKind> {
 protected:
  ~AdmissionTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
};

// Waits until `done` holds, for at most ten seconds.
template <class Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_P(AdmissionTest, SilentConnectionsGoAtTheirDeadlineOrInTurn) {
  const TestEndpoint endpoint("silent", GetParam());
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.maxPendingConnections = 4;
  limits.introductionMilliseconds = 300;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  // Fewer than the cap: each goes at its deadline. The flooder opens one
  // again as soon as it sees it closed, which may be before the host's loop
  // has let go of the old one: two of each still fit within four.
  auto few =
      Process::Start(kPeer, {"flood", host.exchange.Endpoint(), "2", "1"});
  ASSERT_TRUE(few->WaitForLine("flooding 2", seconds(60)));
  EXPECT_TRUE(Eventually(
      [&] { return host.exchange.Statistics().lateIntroductions >= 2; }));
  int status = -1;
  ASSERT_TRUE(few->Wait(seconds(60), status));
  EXPECT_EQ(host.exchange.Statistics().droppedIntroductions, 0u);

  // More than the cap: the oldest make room for newer ones.
  auto many =
      Process::Start(kPeer, {"flood", host.exchange.Endpoint(), "8", "1"});
  ASSERT_TRUE(many->WaitForLine("flooding 8", seconds(60)));
  EXPECT_TRUE(Eventually(
      [&] { return host.exchange.Statistics().droppedIntroductions >= 4; }));
  EXPECT_LE(host.exchange.Statistics().pendingConnections, 4u);
  // A source that speaks gets in all the same.
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  ASSERT_TRUE(many->Wait(seconds(60), status));
  EXPECT_EQ(host.exchange.Statistics().acceptedConnections, 1u);
}

TEST_P(AdmissionTest, PastItsCapTheHostSaysItIsFull) {
  const TestEndpoint endpoint("full", GetParam());
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.maxConnections = 2;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  TestJoined first(endpoint.c_str());
  TestJoined second(endpoint.c_str());
  ASSERT_TRUE(first.joined && second.joined);

  TestJoined third(endpoint.c_str());
  EXPECT_FALSE(third.joined);
  EXPECT_NE(third.error.find("the host admits no more connections"),
            std::string::npos)
      << third.error;
  // A second message at once from one process needs a connection more.
  std::thread slow([&] { EXPECT_EQ(second.Send(kSlowName), Status::Ok); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(second.Send(kPingName), Status::HostFull);
  slow.join();
  EXPECT_EQ(second.Send(kPingName), Status::Ok) << "its own is free again";
  EXPECT_EQ(host.exchange.Statistics().refusedFull, 2u);
}

TEST_P(AdmissionTest, OnePeerGetsOnlyItsShareOfTheHostsPlaces) {
  const TestEndpoint endpoint("share", GetParam());
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.maxConnections = 12;
  limits.maxPeerConnections = 8;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  // All the places asked for by one peer: one process on the local
  // transport, one identity over tcp:.
  auto grab = Process::Start(kPeer, {"grab", host.exchange.Endpoint(), "12"});
  ASSERT_TRUE(grab->WaitForLine("admitted 8 of 12", seconds(60)));
  // Counted as each refused connection ends, after its verdict went.
  EXPECT_TRUE(Eventually(
      [&] { return host.exchange.Statistics().refusedPeerFull == 4; }));
  // The places it could not take are there for others.
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  EXPECT_EQ(host.exchange.Statistics().refusedFull, 0u);
}

TEST_P(AdmissionTest, IdleConnectionsGiveTheirPlacesBack) {
  const TestEndpoint endpoint("idleplaces", GetParam());
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.maxConnections = 8;
  limits.idleMilliseconds = 300;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  auto grab = Process::Start(kPeer, {"grab", host.exchange.Endpoint(), "8"});
  ASSERT_TRUE(grab->WaitForLine("admitted 8 of 8", seconds(60)));
  const auto full = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] { return host.exchange.Statistics().idleConnections == 8; }));
  std::printf("8 idle connections closed %lld ms after the host was full\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - full)
                      .count()));
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  // Its pooled connection goes idle too; the next message takes a new one.
  EXPECT_TRUE(Eventually(
      [&] { return host.exchange.Statistics().idleConnections == 9; }));
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  EXPECT_EQ(host.exchange.Statistics().lateFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, AdmissionTest,
                         testing::Values(EndpointKind::Local,
                                         EndpointKind::Tcp),
                         EndpointKindName());

}  // namespace
}  // namespace QORV::Testing
