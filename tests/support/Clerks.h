// Clerks for the tests, the fuzz targets and the benchmarks: subclasses
// that open the protected operations and members up, and an answering
// side for registrations. Header-only, over the public headers, so that
// programs on the shared library and on the library's objects alike can
// use them.
#ifndef QORVMAIL_TESTS_CLERKS_H_
#define QORVMAIL_TESTS_CLERKS_H_

#include <cstring>

#include "QORVMail/MailClerk.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"
#include "support/Records.h"

namespace QORV::Testing {

// A plain MailClerk with its protected operations opened up.
class PlainClerk : public MailClerk {
 public:
  using MailClerk::MailClerk;
  using MailClerk::MarshallSymSrcRegMsg;
  using MailClerk::UnmarshallSymSrcRegMsg;
  bool Detached() const { return detached; }
  ZKIPC::PostOffice* Office() const { return postOffice; }
};

// The smallest complete SymSrcMailClerk, with its protected operations and
// members opened up.
class TestClerk : public SymSrcMailClerk {
 public:
  using SymSrcMailClerk::SymSrcMailClerk;
  ~TestClerk() noexcept(false) override = default;
  TestClerk(const TestClerk&) = default;
  TestClerk& operator=(const TestClerk&) = default;

  using MailClerk::MarshallSymSrcRegMsg;
  using MailClerk::UnmarshallSymSrcRegMsg;
  using SymSrcMailClerk::MarshallAddDataMsg;
  using SymSrcMailClerk::UnmarshallAddDataMsg;

  bool Joined() const { return joinedOffice; }
  bool Detached() const { return detached; }
  unsigned char Id() const { return ssId; }
  ZKIPC::PostOffice* Office() const { return postOffice; }
  ISymTblReceiver* Receiver() const { return symTblReceiver; }
};

// The application's clerk on the answering side: reads each registration
// block that reaches it and hands the record to Answer().
class AnsweringClerk : public TestClerk {
 public:
  explicit AnsweringClerk(ZKIPC::PostOffice* office, unsigned char id = 0,
                          ISymTblReceiver* receiver = nullptr)
      : TestClerk(office, id, receiver) {}
  ~AnsweringClerk() noexcept(false) override = default;
  AnsweringClerk(const AnsweringClerk&) = delete;
  AnsweringClerk& operator=(const AnsweringClerk&) = delete;

 protected:
  // Answers `record`, read from `msg`, by filling `reply` (SetReply in
  // support/Blocks.h); false declines the message.
  virtual bool Answer(const ZKIPC::BlockMsg& msg,
                      const QORVSymSrcRegData& record, ZKIPC::Reply& reply) = 0;

  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (std::strcmp(msg.name, kRegisterMsgName) != 0) return 0;
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) return 0;
    return Answer(msg, record, *reply) ? 1 : 0;
  }
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_CLERKS_H_
