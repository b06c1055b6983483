// What the symbol table and the sources agree on besides the library: the
// name of their add-data message, the registration reply's layout, and the
// platform's part of running a program (the process id, a clean stop).
#ifndef QORVMAIL_TOOLS_EXCHANGE_JOB_H_
#define QORVMAIL_TOOLS_EXCHANGE_JOB_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QORV::Job {

// The add-data messages of the sources.
inline constexpr char kAddDataMsgName[] = "QORV.SYMSRC.ADDDATA";

// A registration reply: SS_ID, 7 bytes not read, info length (32 bits,
// little-endian), info.
inline std::vector<unsigned char> RegistrationReply(unsigned char id,
                                                    const std::string& info) {
  std::vector<unsigned char> blob(12 + info.size(), 0);
  blob[0] = id;
  const auto length = static_cast<std::uint32_t>(info.size());
  for (std::size_t i = 0; i < 4; ++i) {
    blob[8 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  std::memcpy(blob.data() + 12, info.data(), info.size());
  return blob;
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
