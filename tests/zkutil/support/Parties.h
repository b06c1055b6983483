// The parties of the tests between processes: a master clerk whose answer
// to a registration follows from the record alone, so that every sender
// can tell its own answer from anyone else's, with a few messages that
// make the host misbehave on purpose; a sending clerk; a hosting and a
// joined exchange with them.
#ifndef QORVMAIL_TESTS_EXCHANGE_PARTIES_H_
#define QORVMAIL_TESTS_EXCHANGE_PARTIES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {

// Message names besides registration.
inline constexpr char kPingName[] = "TEST.PING";    // answered "pong PID USER"
inline constexpr char kThrowName[] = "TEST.THROW";  // the handler throws
inline constexpr char kHangName[] = "TEST.HANG";    // says "delivering", hangs
inline constexpr char kSlowName[] = "TEST.SLOW";    // answered after 500 ms
inline constexpr char kSlowerName[] = "TEST.SLOWER";  // answered after 1.5 s

// Sources (text1) whose registration the AnsweringClerk answers wrongly
// on purpose.
inline constexpr char kRefusedSource[] = "test.refused";  // SS_ID 0, "no room"
inline constexpr char kMalformedSource[] = "test.malformed";  // 11 bytes
inline constexpr char kDeclinedSource[] = "test.declined";    // declined
inline constexpr char kThrowingSource[] = "test.throwing";    // throws
inline constexpr char kSlowSource[] = "test.slow";  // answered after 3 s

inline unsigned char ExpectedId(std::uint32_t value1) {
  return static_cast<unsigned char>(1 + value1 % 255);
}
inline std::string ExpectedInfo(const char* text1) {
  return std::string("answer:") + text1;
}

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
      const std::string source = record.text1;
      if (source == kRefusedSource) {
        return QORV::SetSymSrcRegReply(reply, 0, "no room", 7) ? 1 : 0;
      }
      if (source == kMalformedSource) {
        return reply->SetBlob("short reply", 11) ? 1 : 0;
      }
      if (source == kDeclinedSource) return 0;
      if (source == kThrowingSource) {
        throw std::runtime_error("a registration that fails");
      }
      if (source == kSlowSource) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
      const std::string info = ExpectedInfo(record.text1);
      QORV::SetSymSrcRegReply(reply, ExpectedId(record.value1), info.data(),
                              static_cast<unsigned int>(info.size()));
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
    if (std::strcmp(msg.name, kSlowName) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return 1;
    }
    if (std::strcmp(msg.name, kSlowerName) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return 1;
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

// A clerk on a sender office.
class SendingClerk : public SymSrcMailClerk {
 public:
  explicit SendingClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~SendingClerk() noexcept(false) override = default;
  SendingClerk(const SendingClerk&) = delete;
  SendingClerk& operator=(const SendingClerk&) = delete;

  // Registers `text1` and checks the answer: the SS_ID when it is the one
  // the AnsweringClerk gives for it, with its information; 0 otherwise.
  short Register(std::uint32_t value1, const char* text1,
                 std::uint32_t value2 = 0, std::uint32_t value3 = 0) const {
    std::string name(text1);
    char nothing[] = "";
    const QORVSymSrcRegData record{value1, value2, name.data(), nothing,
                                   value3};
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    const std::string got(static_cast<const char*>(info), infoSize);
    DestroySymSrcInfo(&info);
    return got == ExpectedInfo(text1) ? id : 0;
  }
};

// A short frame limit, so that the faults of the peers show quickly; a
// long reply limit, so that an answer within seconds is never a
// time-out's.
inline ZKIPC::ExchangeLimits TestLimits() {
  ZKIPC::ExchangeLimits limits;
  limits.frameMilliseconds = 1000;
  limits.replyMilliseconds = 60000;
  return limits;
}

// Long limits, for the parties that test no time limit: many processes
// introduce themselves at once, and a slow host (valgrind, ThreadSanitizer)
// must not cut them off, nor a call that waits for a slow host give up on
// it for want of its heartbeat.
inline ZKIPC::ExchangeLimits PatientLimits() {
  ZKIPC::ExchangeLimits limits;
  limits.frameMilliseconds = 60000;
  limits.replyMilliseconds = 60000;
  limits.heartbeatTimeoutMilliseconds = 60000;
  return limits;
}

// A hosting exchange with an AnsweringClerk on its master office, made
// before it hosts.
struct TestHost {
  explicit TestHost(const char* endpoint,
                    const ZKIPC::ExchangeLimits& limits = TestLimits())
      : master(PostOfficeRole::Master, exchange), clerk(&master) {
    hosting = exchange.Host(endpoint, limits, &error);
  }
  // No delivery may reach the clerk once its destruction begins.
  ~TestHost() { exchange.Leave(); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master;
  AnsweringClerk clerk;
  bool hosting = false;
  std::string error;
};

// A joined exchange with a sender office.
struct TestJoined {
  explicit TestJoined(const char* endpoint,
                      const ZKIPC::ExchangeLimits& limits = PatientLimits())
      : office(PostOfficeRole::Sender, exchange) {
    joined = exchange.Join(endpoint, limits, &error);
  }
  // Sends `payload` as the message `name`, the answer into `into` if given.
  ZKIPC::Status Send(const char* name, std::string payload = "x",
                     ZKIPC::Reply* into = nullptr) {
    ZKIPC::BlockMsg msg;
    msg.SetName(name);
    msg.data = payload.empty() ? nullptr : payload.data();
    msg.size = Util::ConvertSizeToLong(payload.size());
    ZKIPC::Reply reply;
    return office.SendMsg(msg, into != nullptr ? into : &reply, nullptr);
  }

  // The host's answer to kPingName: "pong PID USER" of this process, as
  // the host saw it; empty when it did not answer.
  std::string Ping() {
    ZKIPC::Reply reply;
    if (Send(kPingName, "x", &reply) != ZKIPC::Status::Ok) return "";
    unsigned int size = 0;
    const void* blob = reply.BlobVal(&size, 0);
    return std::string(static_cast<const char*>(blob), size);
  }

  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice office;
  bool joined = false;
  std::string error;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_EXCHANGE_PARTIES_H_
