// Whether another process is still there, asked without waiting: a host
// learns so that a peer whose process is gone has left, without its grace
// period (Peers.h). Linux watches the process through a pidfd (or, where
// the kernel gives none, its start time), Windows through a handle of it
// (ProcessWatch_linux.cpp, ProcessWatch_win32.cpp): neither is fooled by a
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
  // such process, or not allowed).
  static std::unique_ptr<ProcessWatch> Open(std::uint32_t processId);

  // Whether the process has ended; never waits.
  virtual bool HasEnded() = 0;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PROCESS_WATCH_H_
