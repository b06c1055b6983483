#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProcessWatch.h"

namespace ZKIPC::Net {

namespace {

// A pidfd is readable once its process has ended.
class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }
  PidfdWatch(const PidfdWatch&) = delete;
  PidfdWatch& operator=(const PidfdWatch&) = delete;

  bool HasEnded() override {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
  }
  bool HoldsHandle() const override { return true; }

 private:
  const int fd_;
};

// What /proc/PID/stat says of a process: its state and when it started,
// in clock ticks since boot. False when there is no such process.
bool ReadStat(std::uint32_t processId, char& state,
              unsigned long long& started) {
  const std::string path = "/proc/" + std::to_string(processId) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text + held, sizeof text - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    if (held == sizeof text - 1) break;
  }
  ::close(fd);
  text[held] = '\0';
  // The name in parentheses may hold anything, ')' too: the fields start
  // after the last one. Then state is the first, starttime the twentieth.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return false;
  ++at;
  for (int field = 0; field < 20; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return false;
    if (field == 0) state = *at;
    if (field == 19) {
      char* end = nullptr;
      started = std::strtoull(at, &end, 10);
      return end != at;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return false;
}

// Where the kernel gives no pidfd (before 5.3, a seccomp filter, a tool
// such as valgrind that does not know the call), or the host may hold no
// more, the process's start time tells it from a process that got its id
// again.
class StartTimeWatch final : public ProcessWatch {
 public:
  StartTimeWatch(std::uint32_t processId, unsigned long long started)
      : processId_(processId), started_(started) {}

  bool HasEnded() override {
    char state = 0;
    unsigned long long started = 0;
    if (!ReadStat(processId_, state, started)) return true;
    // A process that ended and was not yet waited for is a zombie.
    return started != started_ || state == 'Z' || state == 'X';
  }
  bool HoldsHandle() const override { return false; }

 private:
  const std::uint32_t processId_;
  const unsigned long long started_;
};

}  // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::Open(std::uint32_t processId,
                                                 bool holdHandle) {
  if (processId == 0) return nullptr;
  if (holdHandle) {
    const long fd =
        ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u);
    if (fd >= 0) return std::make_unique<PidfdWatch>(static_cast<int>(fd));
  }
  char state = 0;
  unsigned long long started = 0;
  if (!ReadStat(processId, state, started)) return nullptr;
  return std::make_unique<StartTimeWatch>(processId, started);
}

}  // namespace ZKIPC::Net
