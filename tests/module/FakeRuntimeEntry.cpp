// The runtime's entry of the frame's tests: records each call and answers
// as told. It starts nothing.
#include "module/ModuleFrame.h"
#include "module/RuntimeEntryRecorder.h"

namespace QORV::Testing {
namespace {

std::vector<RuntimeCall>& Calls() {
  static std::vector<RuntimeCall> calls;
  return calls;
}

int answer = 1;

}  // namespace

const std::vector<RuntimeCall>& RuntimeCalls() { return Calls(); }

void ResetRuntimeEntry(int result) {
  Calls().clear();
  answer = result;
}

}  // namespace QORV::Testing

namespace QORV::Frame {

int RuntimeEntry(void* handle, unsigned long reason, void* reserved) noexcept {
  Testing::Calls().push_back({handle, reason, reserved});
  return Testing::answer;
}

}  // namespace QORV::Frame
