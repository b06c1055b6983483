// Captures what the library writes to the debug-output channel while the
// object lives: on Windows the OutputDebugStringA calls (seen by a
// vectored exception handler), on Linux standard error.
#ifndef QORVMAIL_TESTS_DEBUGCAPTURE_H_
#define QORVMAIL_TESTS_DEBUGCAPTURE_H_

#include <string>

namespace QORV::Testing {

class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // Everything written so far. On Linux this ends the capture.
  std::string Text();
  // Number of writes seen, or -1 where the channel cannot tell them apart.
  int Writes() const;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_DEBUGCAPTURE_H_
