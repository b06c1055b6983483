// The stop request on Linux, with signals that the test sends to itself:
// which signals it takes, from whom, and what it leaves behind.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "ZKUtil/StopRequest.h"

namespace {

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

void (*ActionOf(int signal))(int) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST(StopRequestTest, TakesSigintAndSigtermOneRequestAtATime) {
  Util::StopRequest stop;
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  // Pending signals are taken lowest number first: SIGINT (2), SIGTERM (15).
  EXPECT_STREQ(stop.WaitFor(0), "SIGINT");
  EXPECT_STREQ(stop.Wait(), "SIGTERM");
  EXPECT_EQ(stop.WaitFor(0), nullptr) << "each request is taken once";
}

TEST(StopRequestTest, TakesASignalSentToTheProcessWhileOtherThreadsRun) {
  Util::StopRequest stop;
  std::atomic<bool> done{false};
  // Started after the object: it inherits the blocked signals, so the
  // process's signal waits for the waiting thread.
  std::thread busy([&] {
    while (!done) std::this_thread::yield();
  });
  std::thread sender([] { kill(getpid(), SIGTERM); });
  const char* why = stop.WaitFor(10000);
  done = true;
  busy.join();
  sender.join();
  EXPECT_STREQ(why, "SIGTERM");
}

TEST(StopRequestTest, TakesAnIgnoredSigintAndGivesTheFormerStateBack) {
  std::signal(SIGINT, SIG_IGN);  // as a shell starts a background program
  ASSERT_FALSE(Blocked(SIGINT));
  {
    Util::StopRequest stop;
    EXPECT_TRUE(Blocked(SIGINT));
    EXPECT_TRUE(Blocked(SIGTERM));
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_STREQ(stop.WaitFor(1000), "SIGINT");
  }
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_EQ(ActionOf(SIGINT), SIG_IGN);
  EXPECT_EQ(ActionOf(SIGTERM), SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
