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

 private:
  const HANDLE process_;
};

}  // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::Open(std::uint32_t processId) {
  if (processId == 0) return nullptr;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return nullptr;
  return std::make_unique<HandleWatch>(process);
}

}  // namespace ZKIPC::Net
