/*
 * Tells whether a process has ended by polling a pidfd, which stays bound to that one process even
 * if its number is used again.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // The zero timeout makes this return at once; 0 (still running) and -1 (poll failed) both
    // count as not ended.
    return ::poll(&watched, 1, 0) == 1;
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::Open(std::uint32_t processId) {
  if (processId == 0) return nullptr;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u);
  if (fd < 0) return nullptr;
  return std::make_unique<PidfdWatch>(static_cast<int>(fd));
}

}  // namespace ZKIPC::Net
