// What the symbol table and the sources agree on besides the library: the
// name of their add-data message, how they print a block (--print-blocks),
// and the platform's part of running a program (the process id, a clean
// stop).
#ifndef QORVMAIL_TOOLS_EXCHANGE_JOB_H_
#define QORVMAIL_TOOLS_EXCHANGE_JOB_H_

#include <string>

#include "ZKUtil/ZKIPC.h"

namespace QORV::Job {

// The add-data messages of the sources.
inline constexpr char kAddDataMsgName[] = "QORV.SYMSRC.ADDDATA";

// "block NAME SIZE HEX": a block as it was marshalled or received, the
// same text on both sides and both platforms, so that a script can compare
// the lines of a source with those of the symbol table.
inline std::string BlockLine(const char* name, const ZKIPC::BlockMsg& msg) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line =
      "block " + std::string(name) + " " + std::to_string(msg.size) + " ";
  const auto* bytes = static_cast<const unsigned char*>(msg.data);
  for (unsigned long i = 0; i < msg.size; ++i) {
    line += kDigits[bytes[i] >> 4];
    line += kDigits[bytes[i] & 0xf];
  }
  return line;
}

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
