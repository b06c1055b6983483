// The recording stand-in for the runtime's own entry, which the frame's
// tests link in place of the real one.
#ifndef QORVMAIL_TESTS_MODULE_RUNTIMEENTRYRECORDER_H_
#define QORVMAIL_TESTS_MODULE_RUNTIMEENTRYRECORDER_H_

#include <vector>

namespace QORV::Testing {

struct RuntimeCall {
  void* handle;
  unsigned long reason;
  void* reserved;
};

inline bool operator==(const RuntimeCall& a, const RuntimeCall& b) {
  return a.handle == b.handle && a.reason == b.reason &&
         a.reserved == b.reserved;
}

// Every call that reached the runtime's entry since the last reset.
const std::vector<RuntimeCall>& RuntimeCalls();
// Forgets the calls; the entry answers `result` from now on.
void ResetRuntimeEntry(int result = 1);

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_MODULE_RUNTIMEENTRYRECORDER_H_
