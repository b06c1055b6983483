// What the symbol table and the sources agree on besides the library: the
// name of their add-data message, and the platform's part of running a
// program (the process id, a clean stop).
#ifndef QORVMAIL_TOOLS_EXCHANGE_JOB_H_
#define QORVMAIL_TOOLS_EXCHANGE_JOB_H_

namespace QORV::Job {

// The add-data messages of the sources.
inline constexpr char kAddDataMsgName[] = "QORV.SYMSRC.ADDDATA";

// This process's id.
unsigned long ProcessId();

// Waits for the request to stop: SIGINT or SIGTERM on Linux, Ctrl-C,
// Ctrl-Break or the console closing on Windows. Make it before any thread
// starts, so that the signals reach only the waiting thread.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Returns the name of what asked to stop.
  const char* Wait();
};

}  // namespace QORV::Job

#endif  // QORVMAIL_TOOLS_EXCHANGE_JOB_H_
