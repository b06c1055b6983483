// What another user may put where a tcp: endpoint's files go, in a folder
// that everyone may write to and that is sticky, as /tmp is: at the
// endpoint file FILE, the host's temporary FILE.new and its lock
// FILE.lock. Each plant is refused with a message that names it, within
// the joining process's time limit, and nothing of the host's user is
// written, read or removed through it. The other user (nobody) plants
// from Linux through setpriv, also when the host and the joining process
// run under wine; so the tests need root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>

#include "Parties.h"
#include "Process.h"

namespace QORV::Testing {
namespace {

using std::chrono::seconds;

constexpr char kPeer[] = "qorvmail_exchange_peer";
const std::vector<std::string> kAsOtherUser = {
    "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs `script` with sh in `folder`, as this process's user or as the
// other one; its exit status, or -1.
int RunScript(const std::string& folder, const std::string& script,
              bool asOtherUser = false) {
  std::vector<std::string> argv =
      asOtherUser ? kAsOtherUser : std::vector<std::string>();
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && " + script, folder});
  return RunLinuxProgram(argv, seconds(30));
}

bool CanActAsOtherUser() {
  static const bool can = [] {
    std::vector<std::string> argv = kAsOtherUser;
    argv.push_back("/bin/true");
    return RunLinuxProgram(argv, seconds(30)) == 0;
  }();
  return can;
}

// A new folder of mode 1777 in the system's /tmp, removed with what is in
// it when the object goes.
class SharedFolder {
 public:
  SharedFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 8 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "/tmp/qorv-plant-%08x", random());
      if (RunLinuxProgram({"/bin/mkdir", "-m", "1777", name}, seconds(30)) ==
          0) {
        path_ = name;
      }
    }
  }
  ~SharedFolder() {
    if (!path_.empty()) RunLinuxProgram({"/bin/rm", "-rf", path_}, seconds(30));
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;

  // Empty when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum class Side { Host, Join };

struct Plant {
  const char* name;
  // Run as the other user in the folder, before the host or the joining
  // process starts there; F is the endpoint file, and "victim" a file of
  // the host's user.
  const char* plant;
  Side side;
  // In the refusal.
  const char* says;
  // Run as the host's user afterwards, when the host has left: exits 0
  // when the plant is as it was.
  const char* after;
};

// For the messages of a failing case: its name.
void PrintTo(const Plant& plant, std::ostream* out) { *out << plant.name; }

class PlantTest : public testing::TestWithParam<Plant> {
 protected:
  // The clerks' destructors may throw; testing::Test's may not.
  ~PlantTest() noexcept override {}  // NOLINT(modernize-use-equals-default)
};

TEST_P(PlantTest, IsRefusedAndNothingOfTheHostsUserIsTouched) {
  if (!CanActAsOtherUser()) {
    GTEST_SKIP() << "needs root (under wine: wine run by root) to plant "
                    "files as another user";
  }
  const Plant& plant = GetParam();
  const SharedFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_EQ(
      RunScript(folder.path(), "printf victim >victim && chmod 600 victim"), 0);
  ASSERT_EQ(RunScript(folder.path(), plant.plant, true), 0) << plant.plant;
  const std::string file = NativePath(folder.path() + "/F");

  std::string refusal;
  if (plant.side == Side::Host) {
    const std::string endpoint = "tcp:127.0.0.1:0@" + file;
    const TestHost host(endpoint.c_str());
    EXPECT_FALSE(host.hosting);
    refusal = host.error;
  } else {
    // A process of its own: before the fault it never came back.
    const auto start = std::chrono::steady_clock::now();
    const auto joining = Process::Start(kPeer, {"join", "tcp:@" + file});
    ASSERT_NE(joining, nullptr);
    EXPECT_TRUE(joining->ReadLine(refusal, seconds(15)))
        << "no answer within 15 s";
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5))
        << "within its time limit";
    EXPECT_EQ(refusal.rfind("not joined: ", 0), 0u) << refusal;
  }
  EXPECT_NE(refusal.find(plant.says), std::string::npos) << refusal;
  EXPECT_EQ(RunScript(folder.path(),
                      std::string("[ \"$(cat victim)\" = victim ] && ") +
                          plant.after),
            0)
      << plant.after;
}

// The host's own files in such a folder: the other user can read
// neither, and their modes give the group no more than read (wine gives
// it the owner's read bit whatever the descriptor says; on Linux they are
// 0600).
TEST(SharedFolderTest, TheOtherUserCannotReadTheHostsFiles) {
  if (!CanActAsOtherUser()) {
    GTEST_SKIP() << "needs root (under wine: wine run by root) to act as "
                    "another user";
  }
  const SharedFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string endpoint =
      "tcp:127.0.0.1:0@" + NativePath(folder.path() + "/F");
  const TestHost host(endpoint.c_str());
  ASSERT_TRUE(host.hosting) << host.error;
  EXPECT_EQ(RunScript(folder.path(),
                      "for f in F F.lock; do m=$(stat -c %a $f) && "
                      "[ $((0$m & 037)) = 0 ] || exit 1; done"),
            0)
      << "no group write or execute, nothing for others";
  EXPECT_EQ(RunScript(folder.path(), "! cat F && ! cat F.lock", true), 0);
}

const Plant kPlants[] = {
    {"TemporaryOfAnotherUser", "printf planted >F.new && chmod 666 F.new",
     Side::Host, "F.new: it belongs to another user",
     "[ \"$(cat F.new)\" = planted ] && [ ! -e F ]"},
    {"TemporaryLinkToAFileOfTheHostsUser", "ln -s victim F.new", Side::Host,
     "F.new: it is a symbolic link", "[ -L F.new ] && [ ! -e F ]"},
    {"TemporaryFifo", "mkfifo F.new", Side::Host, "F.new: it is a FIFO",
     "[ -p F.new ] && [ ! -e F ]"},
    {"LockLinkToAFileOfTheHostsUser", "ln -s victim F.lock", Side::Host,
     "F.lock: it is a symbolic link", "[ -L F.lock ] && [ ! -e F ]"},
    {"LockLinkToNothing", "ln -s nothing F.lock", Side::Host,
     "F.lock: it is a symbolic link", "[ -L F.lock ] && [ ! -e nothing ]"},
    {"LockOfAnotherUser", "printf 1 >F.lock && chmod 666 F.lock", Side::Host,
     "F.lock: it belongs to another user",
     "[ \"$(cat F.lock)\" = 1 ] && [ ! -e F ]"},
    {"LockFifo", "mkfifo F.lock", Side::Host, "F.lock: it is a FIFO",
     "[ -p F.lock ] && [ ! -e F ]"},
    {"EndpointFileFifo", "mkfifo F", Side::Join, "F: it is a FIFO", "[ -p F ]"},
};

struct PlantName {
  std::string operator()(const testing::TestParamInfo<Plant>& param) const {
    return param.param.name;
  }
};

INSTANTIATE_TEST_SUITE_P(Planted, PlantTest, testing::ValuesIn(kPlants),
                         PlantName());

}  // namespace
}  // namespace QORV::Testing
