#include <windows.h>

#include "ProcessWatch.h"

namespace ZKIPC::Net {

namespace {

// A process handle is signalled once its process has ended.
class HandleWatch final : public ProcessWatch {
 public:
  explicit HandleWatch(HANDLE process) : process_(process) {}
  ~HandleWatch() override { CloseHandle(process_); }
  HandleWatch(const HandleWatch&) = delete;
  HandleWatch& operator=(const HandleWatch&) = delete;

  bool HasEnded() override {
    return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  }
  bool HoldsHandle() const override { return true; }

 private:
  const HANDLE process_;
};

// When the process `processId` was made; false when there is no such
// process or it has ended.
bool CreatedWhileRunning(std::uint32_t processId, FILETIME& created) {
  const HANDLE process = OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  const bool running =
      WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
      GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
  CloseHandle(process);
  return running;
}

// Holds no handle: the time the process was made tells it from one that
// got its id again.
class CreationTimeWatch final : public ProcessWatch {
 public:
  CreationTimeWatch(std::uint32_t processId, FILETIME created)
      : processId_(processId), created_(created) {}

  bool HasEnded() override {
    FILETIME created;
    return !CreatedWhileRunning(processId_, created) ||
           CompareFileTime(&created, &created_) != 0;
  }
  bool HoldsHandle() const override { return false; }

 private:
  const std::uint32_t processId_;
  const FILETIME created_;
};

}  // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::Open(std::uint32_t processId,
                                                 bool holdHandle) {
  if (processId == 0) return nullptr;
  if (holdHandle) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return nullptr;
    return std::make_unique<HandleWatch>(process);
  }
  FILETIME created;
  if (!CreatedWhileRunning(processId, created)) return nullptr;
  return std::make_unique<CreationTimeWatch>(processId, created);
}

}  // namespace ZKIPC::Net
