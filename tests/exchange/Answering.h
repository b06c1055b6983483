// The answering side of the tests between processes: a master clerk whose
// answer to a registration follows from the record alone, so that every
// sender can tell its own answer from anyone else's, and a few messages
// that make the host misbehave on purpose.
#ifndef QORVMAIL_TESTS_EXCHANGE_ANSWERING_H_
#define QORVMAIL_TESTS_EXCHANGE_ANSWERING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {

// Message names besides registration.
inline constexpr char kPingName[] = "TEST.PING";    // answered "pong PID USER"
inline constexpr char kThrowName[] = "TEST.THROW";  // the handler throws
inline constexpr char kHangName[] = "TEST.HANG";    // says "delivering", hangs

inline unsigned char ExpectedId(std::uint32_t value1) {
  return static_cast<unsigned char>(1 + value1 % 255);
}
inline std::string ExpectedInfo(const char* text1) {
  return std::string("answer:") + text1;
}

using Job::RegistrationReply;

class AnsweringClerk : public SymSrcMailClerk {
 public:
  explicit AnsweringClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~AnsweringClerk() noexcept(false) override = default;
  AnsweringClerk(const AnsweringClerk&) = delete;
  AnsweringClerk& operator=(const AnsweringClerk&) = delete;

  std::atomic<int> registrations{0};

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) == 0) {
      QORVSymSrcRegData record{};
      if (!UnmarshallSymSrcRegMsg(msg, record)) return 0;
      const auto blob = RegistrationReply(ExpectedId(record.value1),
                                          ExpectedInfo(record.text1));
      reply->SetBlob(blob.data(), static_cast<unsigned int>(blob.size()));
      ++registrations;
      return 1;
    }
    if (std::strcmp(msg.name, kPingName) == 0) {
      std::string pong = "pong";
      if (context != nullptr) {
        pong += " " + std::to_string(context->processId) + " " + context->user;
      }
      reply->SetBlob(pong.data(), static_cast<unsigned int>(pong.size()));
      return 1;
    }
    if (std::strcmp(msg.name, kThrowName) == 0) {
      reply->SetBlob("half an answer", 14);
      throw std::runtime_error("a handler that fails");
    }
    if (std::strcmp(msg.name, kHangName) == 0) {
      std::printf("delivering\n");
      std::fflush(stdout);
      // Until the test kills this process; bounded all the same.
      std::this_thread::sleep_for(std::chrono::minutes(5));
      return 0;
    }
    return 0;
  }
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_EXCHANGE_ANSWERING_H_
