// The host's memory budget, its pool of large buffers and the peers'
// shares, without a host: who gets room, who waits, and who is woken.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "HostMemory.h"

namespace QORV::Testing {
namespace {

using ZKIPC::Net::HostCounters;
using ZKIPC::Net::HostMemory;
using ZKIPC::Net::RoomWaiter;
using ZKIPC::Net::Share;
using Room = HostMemory::Room;

class CountingWaiter final : public RoomWaiter {
 public:
  void Resume() override { ++resumed; }
  int resumed = 0;
};

class HostMemoryTest : public testing::Test {
 protected:
  static constexpr std::size_t kBudget = 10000;
  static HostMemory::Limits Limits() {
    HostMemory::Limits limits;
    limits.total = kBudget;
    limits.perPeer = 4000;
    limits.monitors = 2000;
    return limits;
  }
  HostCounters counters;
  HostMemory memory{Limits(), counters};
};

TEST_F(HostMemoryTest, AWaiterForRoomIsWokenWhenRoomComesBackAndOnlyThen) {
  ASSERT_TRUE(memory.Reserve(kBudget));
  EXPECT_FALSE(memory.Reserve(1));
  auto waiter = std::make_shared<CountingWaiter>();
  const std::uint64_t seen = memory.Generation();
  ASSERT_TRUE(memory.WaitUnless(seen, waiter, nullptr));
  EXPECT_EQ(counters.memoryWaits, 1u);
  EXPECT_EQ(waiter->resumed, 0);
  memory.Unreserve(kBudget);
  EXPECT_EQ(waiter->resumed, 1);
  EXPECT_TRUE(memory.Reserve(kBudget));

  // Room that came back between the look and the wait: no wait at all.
  const std::uint64_t before = memory.Generation();
  memory.Unreserve(1);
  EXPECT_FALSE(memory.WaitUnless(before, waiter, nullptr));
  memory.Unreserve(kBudget - 1);
}

TEST_F(HostMemoryTest, APooledBlockComesBackWithoutNewMemoryUntilItExpires) {
  ZKIPC::Wire::Block block = memory.Allocate(3000);
  ASSERT_EQ(block.size(), 3000u);
  EXPECT_EQ(counters.buffered, 3000u);
  memory.Keep(std::move(block));
  EXPECT_EQ(counters.buffered, 3000u);
  // Too small a block for the asker, or too large, stays in the pool.
  EXPECT_EQ(memory.Reuse(3001, 5000).size(), 0u);
  EXPECT_EQ(memory.Reuse(1000, 2999).size(), 0u);
  ZKIPC::Wire::Block again = memory.Reuse(2000, 4000);
  EXPECT_EQ(again.size(), 3000u);
  memory.Keep(std::move(again));

  memory.ExpireBy(HostMemory::Clock::now());
  ZKIPC::Wire::Block kept = memory.Reuse(3000, 3000);
  EXPECT_EQ(kept.size(), 3000u) << "not kept long enough";
  memory.Keep(std::move(kept));
  memory.ExpireBy(HostMemory::Clock::now() + std::chrono::seconds(3));
  EXPECT_EQ(counters.buffered, 0u);
  EXPECT_EQ(memory.Reuse(3000, 3000).size(), 0u);
}

TEST_F(HostMemoryTest, AReservationTakesItsRoomFromThePoolLargestFirst) {
  memory.Keep(memory.Allocate(2000));
  memory.Keep(memory.Allocate(5000));
  EXPECT_EQ(counters.buffered, 7000u);
  // 3,000 free: 4,000 more needs one block, the largest.
  ASSERT_TRUE(memory.Reserve(4000));
  EXPECT_EQ(counters.buffered, 2000u);
  ZKIPC::Wire::Block left = memory.Reuse(2000, 2000);
  EXPECT_EQ(left.size(), 2000u);
  memory.Free(std::move(left));
  // A block given back while someone waits goes to the waiter, not the
  // pool.
  ASSERT_TRUE(memory.Reserve(6000));
  auto waiter = std::make_shared<CountingWaiter>();
  ASSERT_TRUE(memory.WaitUnless(memory.Generation(), waiter, nullptr));
  memory.Keep(memory.Allocate(1000));
  EXPECT_EQ(memory.Reuse(1000, 1000).size(), 0u);
  memory.ReleaseAll();
  EXPECT_EQ(waiter->resumed, 1);
  EXPECT_FALSE(memory.WaitUnless(memory.Generation(), waiter, nullptr));
}

TEST_F(HostMemoryTest, APeerPastItsShareWaitsForItsOwnRoomAlone) {
  Share greedy;
  Share other;
  // Its first frame may take more than its share; its second may not.
  ASSERT_EQ(memory.Reserve(5000, &greedy, 0), Room::Held);
  EXPECT_EQ(memory.Reserve(1000, &greedy, 0), Room::PastShare);
  EXPECT_EQ(memory.Reserve(1000, &other, 0), Room::Held);
  auto greedyWaiter = std::make_shared<CountingWaiter>();
  auto otherWaiter = std::make_shared<CountingWaiter>();
  ASSERT_TRUE(memory.WaitUnless(memory.Generation(), greedyWaiter, &greedy));
  ASSERT_EQ(memory.Reserve(4000, &other, 1000), Room::Held);
  EXPECT_EQ(memory.Reserve(1000, nullptr, 0), Room::NoRoom);
  ASSERT_TRUE(memory.WaitUnless(memory.Generation(), otherWaiter, nullptr));

  // Room of the other peer wakes the host's waiter, not the greedy one.
  memory.Unreserve(1000, &other);
  EXPECT_EQ(otherWaiter->resumed, 1);
  EXPECT_EQ(greedyWaiter->resumed, 0);
  // Its own room wakes it at once.
  memory.Unreserve(5000, &greedy);
  EXPECT_EQ(greedyWaiter->resumed, 1);
  memory.Unreserve(4000, &other);
}

TEST_F(HostMemoryTest, MonitorsQueuesStayWithinTheirLimitButForAVerdict) {
  EXPECT_EQ(memory.MonitorQueueLimit(), 500u);
  ASSERT_TRUE(memory.HoldForMonitor(2000, false));
  EXPECT_FALSE(memory.HoldForMonitor(1, false));
  EXPECT_TRUE(memory.HoldForMonitor(100, true));
  EXPECT_EQ(counters.monitorBytes, 2100u);
  EXPECT_EQ(counters.buffered, 2100u);
  memory.ReleaseForMonitor(2100);
  EXPECT_EQ(counters.monitorBytes, 0u);
  EXPECT_TRUE(memory.Reserve(kBudget));
  memory.Unreserve(kBudget);
}

}  // namespace
}  // namespace QORV::Testing
