// Black-box tests of the shipped library: exceptions from the post office
// and the receiver cross it to the caller, the debug text leaves it whole
// (SourceClerk's included), registration travels through the delivering
// stand-in, the library takes the system's code page when it starts, and
// the helpers of the headers over it: the runtime version and the
// escaping of a peer's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QORVMail/EscapedText.h"
#include "QORVMail/RuntimeVersion.h"
#include "QORVMail/SourceClerk.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/Version.h"
#include "support/Blocks.h"
#include "support/Clerks.h"
#include "support/DebugCapture.h"
#include "support/RecordingPostOffice.h"
#include "support/Records.h"
#include "support/TestReceiver.h"

namespace QORV::Testing {
namespace {

const QORVSymSrcRegData kRecord = ExampleRegRecord();

// Answers registrations with SS_ID 17 and the record's text1 as
// information.
class Clerk : public AnsweringClerk {
 public:
  using AnsweringClerk::AnsweringClerk;
  ~Clerk() noexcept(false) override = default;

 protected:
  bool Answer(const ZKIPC::BlockMsg&, const QORVSymSrcRegData& record,
              ZKIPC::Reply& reply) override {
    return SetReply(reply, 17, record.text1, std::strlen(record.text1));
  }
};

TEST(LibraryExceptionTest, AttachClientFailureMeansNoClerk) {
  RecordingPostOffice office(PostOfficeRole::Master);
  office.throwOnAttach = true;
  EXPECT_THROW(Clerk(&office, 1, nullptr), OfficeError);
  EXPECT_EQ(office.detachCalls, 0);
}

TEST(LibraryExceptionTest, SendMsgFailureReachesTheCallerAndLeaksNothing) {
  RecordingPostOffice office(PostOfficeRole::Sender);
  office.throwOnSend = true;
  const Clerk clerk(&office, 1, nullptr);
  void* info = nullptr;
  unsigned int infoSize = 5;
  EXPECT_THROW(clerk.SendSymSrcRegMsg(kRecord, &info, infoSize), OfficeError);
  EXPECT_EQ(infoSize, 0u);
  EXPECT_EQ(info, nullptr);
}

TEST(LibraryExceptionTest, DetachClientFailurePassesThroughTheDestructor) {
  RecordingPostOffice office(PostOfficeRole::Master);
  // A plain delete: smart pointers release in noexcept code.
  Clerk* clerk = new Clerk(&office, 1, nullptr);
  office.throwOnDetach = true;
  EXPECT_THROW(delete clerk,
               OfficeError);  // the memory is released all the same
  EXPECT_EQ(office.detachCalls, 1);
  office.attached.clear();  // the clerk is gone; the office kept it
}

TEST(LibraryExceptionTest, ReceiverFailureReachesTheCaller) {
  TestReceiver receiver;
  receiver.throwOnRegister = true;
  const Clerk clerk(nullptr, 1, &receiver);
  void* info = nullptr;
  unsigned int infoSize = 5;
  EXPECT_THROW(clerk.SendSymSrcRegMsg(kRecord, &info, infoSize), OfficeError);
}

TEST(LibraryDebugTextTest, ReportsAnInvalidSsIdInOneLine) {
  RecordingPostOffice office(PostOfficeRole::Sender);
  office.replyBlob = ReplyBlob(0, "");
  const Clerk clerk(&office, 1, nullptr);
  void* info = nullptr;
  unsigned int infoSize = 0;
  DebugCapture debug;
  EXPECT_EQ(clerk.SendSymSrcRegMsg(kRecord, &info, infoSize), 0);
  EXPECT_EQ(debug.Text(),
            "ERROR: INVALID_SS_ID returned during symbol source registration. "
            "Please check your configuration.\r\n");
  if (debug.Writes() >= 0) {
    EXPECT_EQ(debug.Writes(), 1);
  }
}

// SourceClerk::Register is SendSymSrcRegMsg underneath: the same one line
// for an answer of SS_ID 0, from the library itself.
TEST(LibraryDebugTextTest, SourceClerkReportsAnInvalidSsIdInTheSameLine) {
  RecordingPostOffice office(PostOfficeRole::Sender);
  office.replyBlob = ReplyBlob(0, "full");
  SourceClerk clerk(&office);
  DebugCapture debug;
  const Registration registration = clerk.Register(kRecord);
  EXPECT_EQ(registration.Result(), Registration::Outcome::InvalidId);
  EXPECT_EQ(std::string(static_cast<const char*>(registration.Info()),
                        registration.InfoLength()),
            "full");
  EXPECT_EQ(debug.Text(),
            "ERROR: INVALID_SS_ID returned during symbol source registration. "
            "Please check your configuration.\r\n");
  if (debug.Writes() >= 0) {
    EXPECT_EQ(debug.Writes(), 1);
  }
}

// What a source's process sees when its Join failed: an exchange with no
// table, said so.
TEST(LibraryDeliveryTest, SourceClerkSaysThatNoTableIsThere) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  SourceClerk source(&sender);
  const Registration registration = source.Register(kRecord);
  EXPECT_EQ(registration.Result(), Registration::Outcome::NoTable);
  EXPECT_STREQ(registration.Reason(), "NoTable");
  EXPECT_EQ(registration.ExchangeStatus(), ZKIPC::Status::NoMaster);
}

TEST(LibraryDeliveryTest, RegistersThroughTheMasterOfTheExchange) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  const Clerk table(&master, 0, nullptr);
  const Clerk source(&sender, 0, nullptr);
  EXPECT_EQ(master.ClientCount(), 1);
  EXPECT_EQ(sender.ClientCount(), 0);

  void* info = nullptr;
  unsigned int infoSize = 0;
  EXPECT_EQ(source.SendSymSrcRegMsg(kRecord, &info, infoSize), 17);
  ASSERT_EQ(infoSize, 2u);
  EXPECT_EQ(std::string(static_cast<const char*>(info), 2), "ab");
  source.DestroySymSrcInfo(&info);
  EXPECT_EQ(info, nullptr);
}

TEST(LibraryDeliveryTest, FailsWithoutAMasterOrAClient) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  const Clerk source(&sender, 0, nullptr);
  void* info = nullptr;
  unsigned int infoSize = 0;
  EXPECT_EQ(source.SendSymSrcRegMsg(kRecord, &info, infoSize), 0)
      << "no master";
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  EXPECT_EQ(source.SendSymSrcRegMsg(kRecord, &info, infoSize), 0)
      << "no client";
  EXPECT_EQ(info, nullptr);
}

// Run by ctest with the system's code page set through the environment:
// QORV_EXPECT_LEAD_BYTES=1 where it has lead bytes (Shift_JIS), 0 where it
// has none. A text2 ending in 0x81 then measures one byte less.
TEST(SystemCodePageTest, IsTakenAtStart) {
  const char* expect = std::getenv("QORV_EXPECT_LEAD_BYTES");
  if (expect == nullptr) GTEST_SKIP() << "run by ctest with the code page set";
  const bool lead = std::strcmp(expect, "1") == 0;
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  Clerk clerk(&office, 0, nullptr);
  // Runs of 0x81 as long as every step of the scan the library chose at
  // start: an odd run ends in a lone lead byte, an even one does not.
  for (std::size_t run :
       {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 127u, 128u, 129u, 300u, 301u}) {
    const std::string text2 = "a" + std::string(run, '\x81');
    ZKIPC::BlockMsg msg;
    ASSERT_TRUE(clerk.MarshallSymSrcRegMsg(
        MakeRegRecord(0, 0, "", text2.c_str(), 0), msg));
    EXPECT_EQ(msg.size, 28 + text2.size() + (lead && run % 2 == 1 ? 0 : 1))
        << "run of " << run;
    clerk.DestroyBlockMsgContents(msg.data);
  }
}

TEST(RuntimeVersionTest, IsTheVersionBuiltAgainst) {
  EXPECT_EQ(RuntimeVersion(), static_cast<unsigned long>(QORVMAIL_VERSION));
  EXPECT_STREQ(RuntimeVersionText(),
               (std::to_string(QORVMAIL_VERSION_MAJOR) + "." +
                std::to_string(QORVMAIL_VERSION_MINOR) + "." +
                std::to_string(QORVMAIL_VERSION_PATCH))
                   .c_str());
}

TEST(EscapedTextTest, LeavesNothingThatEndsALineOrDrivesATerminal) {
  struct Case {
    std::string text;
    const char* escaped;
  };
  const Case cases[] = {
      {"alpha 1", "alpha 1"},
      {"", ""},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\r\nforged", "line\\x0d\\x0aforged"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapedText(c.text), c.escaped);
    EXPECT_EQ(EscapedText(c.text.data(), c.text.size()), c.escaped);
  }
  EXPECT_EQ(EscapedText(nullptr, 5), "") << "nothing to read";
}

}  // namespace
}  // namespace QORV::Testing
