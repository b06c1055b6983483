// Whether another process is still there, asked without waiting: a host
// learns so that a peer whose process is gone has left, without its grace
// period (Peers.h). Linux watches the process through a pidfd, Windows
// through a handle of it, or either by the process's start time, where the
// kernel gives no pidfd or the host holds as many handles as it may
// (ProcessWatch_linux.cpp, ProcessWatch_win32.cpp): none is fooled by a
// process id that the system gave again.
#ifndef ZKUTIL_SRC_PROCESS_WATCH_H_
#define ZKUTIL_SRC_PROCESS_WATCH_H_

#include <cstdint>
#include <memory>

namespace ZKIPC::Net {

class ProcessWatch {
 public:
  ProcessWatch() = default;
  virtual ~ProcessWatch() = default;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Watches the process `processId`; null when the system cannot (no
  // such process, or not allowed). With `holdHandle` through a handle of
  // the process (a file on Linux) where the system gives one; without, by
  // its start time, which costs a look at the system each time it is
  // asked but holds nothing open.
  static std::unique_ptr<ProcessWatch> Open(std::uint32_t processId,
                                            bool holdHandle);

  // Whether the process has ended; never waits.
  virtual bool HasEnded() = 0;
  // Whether it holds a handle of the process.
  virtual bool HoldsHandle() const = 0;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PROCESS_WATCH_H_
