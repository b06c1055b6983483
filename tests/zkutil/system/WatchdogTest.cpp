// The time limits of the exchange: a deadline that a watchdog ends once its
// moment has passed, and only then, and that tells its owner so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Watchdog.h"

namespace ZKIPC::Net {
namespace {

using std::chrono::milliseconds;

// Steps a Deadline through its states with time points computed from one clock reading, so nothing
// waits, then puts two deadlines under a running Watchdog and polls the interrupts it causes. Last
// comes the period derived from a limit.
TEST(DeadlineTest, ExpiresOnlyPastItsMomentAndSaysSoOnce) {
  const Clock::time_point now = Clock::now();
  Deadline deadline;
  EXPECT_FALSE(deadline.ExpireBy(now + std::chrono::hours(1))) << "none set";
  deadline.Set(now + milliseconds(100));
  EXPECT_FALSE(deadline.ExpireBy(now));
  deadline.SetIfUnset(now + std::chrono::hours(1));  // the first stays
  EXPECT_TRUE(deadline.ExpireBy(now + milliseconds(101)));
  EXPECT_TRUE(deadline.Expired());
  // `now` lies before the moment that was set, so true can come only from the remembered expiry.
  EXPECT_TRUE(deadline.ExpireBy(now)) << "expired stays expired";
  EXPECT_TRUE(deadline.ClearWasExpired());
  EXPECT_FALSE(deadline.Expired());
  EXPECT_FALSE(deadline.ClearWasExpired()) << "cleared, no longer expired";
  deadline.Set(now + milliseconds(100));
  EXPECT_FALSE(deadline.ClearWasExpired()) << "cleared in time";
  EXPECT_FALSE(deadline.ExpireBy(now + std::chrono::hours(1)));
}

// Counts the interrupts that the watchdog makes.
class Counted : public Watched {
 public:
  void ExpireBy(Clock::time_point now) override {
    // ExpireBy stays true once expired, so each later look counts again; the test therefore asks
    // for more than 0, not exactly 1.
    if (deadline.ExpireBy(now)) ++interrupts;
  }
  Deadline deadline;
  std::atomic<int> interrupts{0};
};

TEST(WatchdogTest, InterruptsALateCallWithinAFewLooksAndLeavesOthersAlone) {
  const milliseconds limit(200);
  Watchdog watchdog(Watchdog::PeriodFor(limit));
  Counted late;
  Counted onTime;
  watchdog.Watch(&late);
  watchdog.Watch(&onTime);
  // Read before the deadline is set from it, so `after` cannot fall below the limit unless the
  // interrupt came early.
  const Clock::time_point start = Clock::now();
  late.deadline.Set(start + limit);
  onTime.deadline.Set(start + std::chrono::hours(1));
  while (late.interrupts == 0 &&
         Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto after = Clock::now() - start;
  EXPECT_GT(late.interrupts, 0);
  EXPECT_GE(after, limit) << "not before its moment";
  EXPECT_EQ(onTime.interrupts, 0);
  // Both objects are destroyed before the watchdog, which was declared first, so it must let go of
  // their pointers here.
  watchdog.Unwatch(&late);
  watchdog.Unwatch(&onTime);
}

TEST(WatchdogTest, LooksAFewTimesPerLimitButNotBusily) {
  // 800 ms gives an eighth, 100 ms; an eighth of 1 ms is raised to 5 ms, and a minute's 7.5 s is
  // cut to 1 s.
  EXPECT_EQ(Watchdog::PeriodFor(milliseconds(800)), milliseconds(100));
  EXPECT_EQ(Watchdog::PeriodFor(milliseconds(1)), milliseconds(5));
  EXPECT_EQ(Watchdog::PeriodFor(std::chrono::minutes(1)),
            std::chrono::seconds(1));
}

}  // namespace
}  // namespace ZKIPC::Net
