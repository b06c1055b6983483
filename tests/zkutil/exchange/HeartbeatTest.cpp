// Sides that go without a word while their connections stay open: a peer
// or a host stopped where it stands is found gone by the heartbeats, an
// idle peer and a host busy in a delivery are not; a frame that the host
// holds back for room is not late for it; every introduction that ends is
// counted. The stopped side is a real process, stopped and resumed by the
// test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "Parties.h"
#include "Process.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ZKIPC::Status;

constexpr char kPeer[] = "qorvmail_exchange_peer";

class HeartbeatTest : public ::testing::TestWithParam<EndpointKind> {};

// Waits, at most `timeout`, until `done` holds; whether it did.
template <class Done>
bool WaitUntil(Done done, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST_P(HeartbeatTest, APeerThatStopsWithoutAWordLeavesWithinItsGrace) {
  const TestEndpoint endpoint("silent-peer", GetParam());
  // Three of the peer's heartbeats (the defaults) in its timeout.
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.heartbeatTimeoutMilliseconds = 1500;
  limits.peerGraceMilliseconds = 1500;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  const auto held = Process::Start(kPeer, {"hold", endpoint.text()});
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->WaitForLine("joined", seconds(60)));
  // A connection that never beats goes; a peer idle but for its beats
  // stays, past a timeout.
  const auto mute = Process::Start(kPeer, {"mute", endpoint.text(), "1"});
  ASSERT_NE(mute, nullptr);
  ASSERT_TRUE(mute->WaitForLine("mute 1", seconds(60)));
  const auto muteSince = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] { return host.exchange.Statistics().leftPeers == 1; }, seconds(10)));
  std::printf("a connection without heartbeats left after %lld ms\n",
              MillisecondsSince(muteSince));
  std::this_thread::sleep_for(
      milliseconds(limits.heartbeatTimeoutMilliseconds));
  ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.silentConnections, 1u);
  EXPECT_EQ(stats.peers, 1u) << "an idle peer that beats stays";

  // Stopped, its connections open: found gone by its silence.
  held->Suspend(true);
  const auto stopped = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] { return host.exchange.Statistics().leftPeers == 2; }, seconds(20)))
      << "a stopped peer never left";
  const long long took = MillisecondsSince(stopped);
  std::printf("a stopped peer left after %lld ms (grace %u ms)\n", took,
              limits.peerGraceMilliseconds);
  EXPECT_LT(took, limits.peerGraceMilliseconds + 750);
  stats = host.exchange.Statistics();
  EXPECT_EQ(stats.peers, 0u);
  EXPECT_EQ(stats.openConnections, 0u);
  EXPECT_EQ(stats.lateFrames, 0u);
  held->Suspend(false);
}

TEST_P(HeartbeatTest, ACallFailsSoonAfterItsHostStopsAndNotWhileItDelivers) {
  const TestEndpoint endpoint("silent-host", GetParam());
  // One event loop, so that a delivery holds up the other connection too.
  const auto hostProcess = Process::Start(
      kPeer, {"host", endpoint.text(), "threads=1", "beat=100", "silence=600"});
  ASSERT_NE(hostProcess, nullptr);
  ASSERT_TRUE(hostProcess->WaitForLine("ready", seconds(60)));
  ZKIPC::ExchangeLimits limits = PatientLimits();
  limits.heartbeatMilliseconds = 100;
  limits.heartbeatTimeoutMilliseconds = 600;
  TestJoined joined(endpoint.c_str(), limits);
  ASSERT_TRUE(joined.joined) << joined.error;

  // Two connections in the pool: the second made while the first waits.
  auto first =
      std::async(std::launch::async, [&] { return joined.Send(kSlowName); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  EXPECT_EQ(first.get(), Status::Ok);
  // Both wait longer than the timeout: one while its own message is
  // delivered, one on the other pooled connection while that delivery
  // holds up the loop.
  auto slow =
      std::async(std::launch::async, [&] { return joined.Send(kSlowerName); });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);
  EXPECT_EQ(slow.get(), Status::Ok);
  // Idle pooled connections beat and stay.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(joined.Send(kPingName), Status::Ok);

  hostProcess->Suspend(true);
  const auto stopped = Clock::now();
  EXPECT_EQ(joined.Send(kPingName), Status::HostGone);
  const long long took = MillisecondsSince(stopped);
  std::printf(
      "a call to a stopped host failed after %lld ms (timeout %u ms, "
      "reply limit %u ms)\n",
      took, limits.heartbeatTimeoutMilliseconds, limits.replyMilliseconds);
  EXPECT_LT(took, limits.heartbeatTimeoutMilliseconds + 1000);
  hostProcess->Suspend(false);
}

TEST_P(HeartbeatTest, AFrameHeldBackForRoomIsNotLateForItsSender) {
  const TestEndpoint endpoint("held-back", GetParam());
  ZKIPC::ExchangeLimits limits = TestLimits();
  limits.maxBufferedBytes = 1u << 20;
  limits.frameMilliseconds = 300;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  TestJoined joined(endpoint.c_str());
  ASSERT_TRUE(joined.joined) << joined.error;
  // Two frames of 400 KiB fill the budget on every platform (where a
  // growing buffer is copied, one does): the next waits for a delivery
  // of 500 ms to end, longer than its frame time.
  const std::string payload(400u << 10, 'r');
  auto first = std::async(std::launch::async,
                          [&] { return joined.Send(kSlowName, payload); });
  std::this_thread::sleep_for(milliseconds(100));
  auto second = std::async(std::launch::async,
                           [&] { return joined.Send(kSlowName, payload); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(joined.Send(kPingName, payload), Status::Ok);
  EXPECT_EQ(first.get(), Status::Ok);
  EXPECT_EQ(second.get(), Status::Ok);
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_GE(stats.memoryWaits, 1u);
  EXPECT_EQ(stats.lateFrames, 0u);
}

TEST_P(HeartbeatTest, AnIntroductionItsPeerAbandonsIsCounted) {
  const TestEndpoint endpoint("abandon", GetParam());
  TestHost host(endpoint.c_str());
  ASSERT_TRUE(host.hosting) << host.error;
  EXPECT_EQ(RunToEnd(kPeer, {"raw", endpoint.text(), "abandon"}, seconds(60)),
            0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const ZKIPC::HostStatistics stats = host.exchange.Statistics();
        return stats.abandonedIntroductions == 2 &&
               stats.pendingConnections == 0;
      },
      seconds(10)))
      << "before its hello and after the host's";
  const ZKIPC::HostStatistics stats = host.exchange.Statistics();
  EXPECT_EQ(stats.acceptedConnections + stats.malformedFrames +
                stats.truncatedFrames + stats.droppedIntroductions +
                stats.lateIntroductions,
            0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, HeartbeatTest,
                         ::testing::Values(EndpointKind::Local,
                                           EndpointKind::Tcp),
                         EndpointKindName());

}  // namespace
}  // namespace QORV::Testing
