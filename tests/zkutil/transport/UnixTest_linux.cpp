// unix: endpoints, the local socket: who may reach it, and what a host
// does with a socket file that it finds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Parties.h"
#include "Process.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {
namespace {

using std::chrono::seconds;

constexpr char kPeer[] = "qorvmail_exchange_peer";
constexpr uid_t kNobody = 65534;

// A socket bound at `path`: listening (a live server outside the
// library's lock) or closed at once (a dead one's file).
int BoundSocket(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address),
      0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

TEST(UnixTest, OnlyItsOwnUserCanReachTheSocketAndItGoesWithTheHost) {
  const TestEndpoint endpoint("own");
  ZKIPC::Exchange host;
  ZKIPC::PostOffice master(PostOfficeRole::Master, host);
  AnsweringClerk clerk(&master);
  ASSERT_TRUE(host.Host(endpoint.c_str(), TestLimits()));
  EXPECT_TRUE(S_ISSOCK(ModeOf(endpoint.path())));
  EXPECT_EQ(ModeOf(endpoint.path()) & 07777, 0600u);
  EXPECT_EQ(ModeOf(endpoint.path() + ".lock") & 07777, 0600u);
  std::ifstream lock(endpoint.path() + ".lock");
  std::string pid;
  lock >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // A carried message names its sender's process and user.
  TestJoined joined(endpoint.c_str());
  EXPECT_EQ(joined.Ping(), "pong " + std::to_string(::getpid()) + " " +
                               std::to_string(::getuid()));

  host.Leave();
  EXPECT_EQ(ModeOf(endpoint.path()), 0u) << "socket removed";
  EXPECT_EQ(ModeOf(endpoint.path() + ".lock"), 0u) << "lock removed";
}

TEST(UnixTest, ReplacesADeadHostsSocketButNeverTakesOverALiveOne) {
  const TestEndpoint endpoint("taken");
  BoundSocket(endpoint.path(), false);
  ASSERT_TRUE(S_ISSOCK(ModeOf(endpoint.path())));
  {
    ZKIPC::Exchange host;
    std::string error;
    EXPECT_TRUE(host.Host(endpoint.c_str(), TestLimits(), &error)) << error;
  }

  // A live host of this library, in another process: its lock says so.
  auto other = Process::Start(kPeer, {"host", endpoint.text()});
  ASSERT_TRUE(other->WaitForLine("ready", seconds(60)));
  ZKIPC::Exchange second;
  std::string error;
  EXPECT_FALSE(second.Host(endpoint.c_str(), TestLimits(), &error));
  EXPECT_EQ(error, "endpoint \"" + endpoint.text() +
                       "\" is served by another process (pid " +
                       std::to_string(other->pid()) + ")");
  other.reset();  // killed: its socket file stays behind, stale

  // A live server that knows nothing of the lock answers on the socket.
  ::unlink(endpoint.path().c_str());
  const int listening = BoundSocket(endpoint.path(), true);
  ZKIPC::Exchange third;
  EXPECT_FALSE(third.Host(endpoint.c_str(), TestLimits(), &error));
  EXPECT_EQ(error, "endpoint \"" + endpoint.text() +
                       "\" is served by another process");
  ::close(listening);

  // Nor is anything but a socket replaced.
  ::unlink(endpoint.path().c_str());
  std::ofstream(endpoint.path()) << "a file of the user's";
  ZKIPC::Exchange fourth;
  EXPECT_FALSE(fourth.Host(endpoint.c_str(), TestLimits(), &error));
  EXPECT_NE(error.find("exists and is not a socket"), std::string::npos)
      << error;
  std::ifstream kept(endpoint.path());
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "a file of the user's");
}

TEST(UnixTest, EachSideRefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as another user";
  const TestEndpoint endpoint("users");
  ZKIPC::Exchange host;
  ZKIPC::PostOffice master(PostOfficeRole::Master, host);
  AnsweringClerk clerk(&master);
  ASSERT_TRUE(host.Host(endpoint.c_str(), TestLimits()));
  // Past the file modes, as if the folder and socket were open to all:
  // the uid check still refuses.
  ASSERT_EQ(::chmod(endpoint.directory().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(endpoint.path().c_str(), 0666), 0);
  EXPECT_EQ(RunToEnd(kPeer,
                     {"as-uid", std::to_string(kNobody), "raw", endpoint.text(),
                      "introduce"},
                     seconds(60)),
            0)
      << "the host closed the connection after the peer's hello";
  EXPECT_EQ(host.Statistics().refusedPeers, 1u);
  EXPECT_EQ(host.Statistics().acceptedConnections, 0u);
  host.Leave();

  // A host of another user is refused by the joining side.
  auto other = Process::Start(
      kPeer, {"as-uid", std::to_string(kNobody), "host", endpoint.text()});
  ASSERT_TRUE(other->WaitForLine("ready", seconds(60)));
  ZKIPC::Exchange joined;
  std::string error;
  EXPECT_FALSE(joined.Join(endpoint.c_str(), TestLimits(), &error));
  EXPECT_NE(error.find("the host runs as another user (65534)"),
            std::string::npos)
      << error;
}

// The files this process holds open now.
std::size_t OpenFiles() {
  std::size_t count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (::readdir(fds) != nullptr) ++count;
  ::closedir(fds);
  return count;
}

TEST(UnixTest, PeersInTheirGraceHoldNoFileEach) {
  const TestEndpoint endpoint("churn");
  ZKIPC::ExchangeLimits limits = PatientLimits();
  limits.peerGraceMilliseconds = 60000;
  limits.serveThreads = 4;
  TestHost host(endpoint.c_str(), limits);
  ASSERT_TRUE(host.hosting) << host.error;
  {
    // Once before it is counted: each event loop opens its files the
    // first time it serves.
    auto first = Process::Start(kPeer, {"churn", endpoint.text(), "8"});
    ASSERT_TRUE(first->WaitForLine("churned 8", seconds(60)));
  }
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (host.exchange.Statistics().peers != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(host.exchange.Statistics().peers, 0u) << "gone with the process";
  const std::size_t before = OpenFiles();
  // Peers gone without a goodbye, their process alive: each stays for its
  // grace, watched.
  constexpr int kPeers = 200;
  auto churn =
      Process::Start(kPeer, {"churn", endpoint.text(), std::to_string(kPeers)});
  ASSERT_TRUE(
      churn->WaitForLine("churned " + std::to_string(kPeers), seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.exchange.Statistics().peers, std::uint64_t{kPeers});
  const std::size_t held = OpenFiles();
  std::printf("%d peers in their grace: %+lld files\n", kPeers,
              static_cast<long long>(held) - static_cast<long long>(before));
  // A pidfd each would be 200; the process's one, and a few others.
  EXPECT_LT(held, before + 16);
}

}  // namespace
}  // namespace QORV::Testing
