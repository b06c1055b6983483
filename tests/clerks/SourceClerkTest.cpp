// The ready-made clerk of a source's process: registration with its
// reason and its information in an owner, add-data sent without a clerk of
// the test's own, and the one reader of the registration reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "QORVMail/SourceClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Bytes.h"
#include "support/DebugCapture.h"
#include "support/RecordingPostOffice.h"
#include "support/TestReceiver.h"

namespace QORV::Testing {
namespace {

using Outcome = Registration::Outcome;
using ZKIPC::Status;

std::string InfoOf(const Registration& registration) {
  return registration.Info() == nullptr
             ? "<none>"
             : std::string(static_cast<const char*>(registration.Info()),
                           registration.InfoLength());
}

// Builds a well-formed reply with ID 5 and then overwrites only the length field at offset 8, so
// the claim and the real size can differ. ReplyClaiming(6, 5) is 17 bytes long but claims to need
// 18.
Bytes ReplyClaiming(std::uint32_t infoLength, std::size_t actualInfo) {
  return WithFixed32(ReplyBlob(5, std::string(actualInfo, 'i')), 8, infoLength);
}

TEST(ReadSymSrcRegReplyTest, ReadsAWholeReplyAndRefusesTheRestUntouched) {
  struct Case {
    const char* name;
    std::optional<Bytes> blob;  // none: a null blob of 12 bytes
    SymSrcRegReplyFault fault;
  };
  // The cases sit on the boundaries: 11 bytes is one less than the header, and a claim of 6 is one
  // more than is there. For the wrapping length, 12 + 0xFFFFFFF8 is 4 in 32 bits, which a plain
  // sum would find well inside 17 bytes.
  const Case cases[] = {
      {"exact", ReplyBlob(200, "abc"), SymSrcRegReplyFault::None},
      {"bytes after the information", ReplyBlob(9, "ab") + Bytes{1, 2},
       SymSrcRegReplyFault::None},
      {"empty", Bytes(), SymSrcRegReplyFault::TooShort},
      {"one byte short of the header", Bytes(11, 0),
       SymSrcRegReplyFault::TooShort},
      {"null with a size", std::nullopt, SymSrcRegReplyFault::NoData},
      {"one byte of information missing", ReplyClaiming(6, 5),
       SymSrcRegReplyFault::InfoPastEnd},
      {"a length that wraps", ReplyClaiming(0xFFFFFFF8u, 5),
       SymSrcRegReplyFault::InfoPastEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 77s mark the view, so a refused read that had filled in even one field would show.
    SymSrcRegReplyView view{77, 77, nullptr};
    const unsigned char* data = c.blob ? c.blob->data() : nullptr;
    // Twelve is exactly the header's length, so the null case cannot fail for its size and has to
    // be caught by the pointer check.
    const std::size_t size = c.blob ? c.blob->size() : 12;
    EXPECT_EQ(ReadSymSrcRegReply(data, size, view), c.fault);
    if (c.fault != SymSrcRegReplyFault::None) {
      EXPECT_EQ(view.ssId, 77);
      EXPECT_EQ(view.infoLength, 77u);
      EXPECT_EQ(view.info, nullptr);
      continue;
    }
    EXPECT_EQ(view.ssId, (*c.blob)[0]);
    EXPECT_EQ(view.info, data + 12) << "in place";
    // The exact case has 12 + 3 = 15 bytes. The other good one has 12 + 2 + 2 = 16, and its two
    // trailing bytes must not be counted as information.
    EXPECT_EQ(view.infoLength, c.blob->size() == 15 ? 3u : 2u);
  }
}

class SourceClerkTest : public testing::Test {
 protected:
  ~SourceClerkTest() noexcept override {}
  void SetUp() override { ResetAllocations(); }
  // Runs when the test body's locals are gone but office_ and clerk_ are still alive, so a block
  // still held by either one would be counted.
  void TearDown() override { EXPECT_EQ(BlocksOutstanding(), 0); }

  const QORVSymSrcRegData record_ = ExampleRegRecord();
  // Declared before clerk_, which takes its address and must be destroyed before it.
  RecordingPostOffice office_{PostOfficeRole::Sender};
  SourceClerk clerk_{&office_};
};

TEST_F(SourceClerkTest, RegistersAndOwnsTheInformation) {
  office_.replyBlob = ReplyBlob(200, "hello");
  DebugCapture debug;
  Registration registration = clerk_.Register(record_);
  EXPECT_EQ(debug.Text(), "");
  EXPECT_TRUE(registration.Registered());
  EXPECT_EQ(registration.Result(), Outcome::Registered);
  // 200 does not fit a signed byte and would come out as -56 if the ID were sign-extended.
  EXPECT_EQ(registration.SsId(), 200) << "zero-extended, not negative";
  EXPECT_EQ(registration.ExchangeStatus(), Status::Ok);
  EXPECT_STREQ(registration.Reason(), "Registered");
  EXPECT_EQ(InfoOf(registration), "hello");

  EXPECT_EQ(office_.sentName, "QORV.SYMSRC.REGISTER");
  EXPECT_EQ(office_.sentBlock, ExampleRegBlock());
  EXPECT_EQ(office_.sentContext, nullptr);
  // Zero even though `registration` still holds "hello", so the information is not among the
  // blocks counted here.
  EXPECT_EQ(BlocksOutstanding(), 0) << "the block is released after the send";

  // Moving hands over the information and leaves the source with a null pointer and length 0, so
  // only one object releases it. The ID goes along. The emptied object can be assigned to again,
  // as the move back shows.
  Registration moved = std::move(registration);
  EXPECT_EQ(InfoOf(moved), "hello");
  EXPECT_EQ(moved.SsId(), 200);
  // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves
  EXPECT_EQ(InfoOf(registration), "<none>");
  EXPECT_EQ(registration.InfoLength(), 0u);
  registration = std::move(moved);
  EXPECT_EQ(InfoOf(registration), "hello");
}

// Every way a registration ends without an SS_ID, and what it says.
struct Unregistered {
  const char* name;
  Status status;
  std::optional<Bytes> blob;
  int failAllocation;  // 0: none; 1: the registration block; 2: the info
  Outcome outcome;
  // Kept apart from `status` because the two can differ: when the block cannot be allocated the
  // office is never asked, and the clerk itself reports TooLarge.
  Status exchangeStatus;
  const char* reason;
  const char* info;
};

const Unregistered kUnregistered[] = {
    {"InvalidIdWithAReason", Status::Ok, ReplyBlob(0, "table full"), 0,
     Outcome::InvalidId, Status::Ok, "InvalidId", "table full"},
    {"InvalidIdAlone", Status::Ok, ReplyBlob(0, ""), 0, Outcome::InvalidId,
     Status::Ok, "InvalidId", "<none>"},
    {"InvalidIdWithoutMemoryForItsReason", Status::Ok,
     ReplyBlob(0, "table full"), 2, Outcome::Failed, Status::TooLarge,
     "TooLarge", "<none>"},
    {"InformationNotKept", Status::Ok, ReplyBlob(5, "x"), 2, Outcome::Failed,
     Status::TooLarge, "TooLarge", "<none>"},
    {"NoBlob", Status::Ok, std::nullopt, 0, Outcome::MalformedReply, Status::Ok,
     "MalformedReply", "<none>"},
    {"BlobShorterThanItsHeader", Status::Ok, Bytes(11, 5), 0,
     Outcome::MalformedReply, Status::Ok, "MalformedReply", "<none>"},
    {"InformationPastTheBlob", Status::Ok, ReplyClaiming(6, 5), 0,
     Outcome::MalformedReply, Status::Ok, "MalformedReply", "<none>"},
    {"NoTable", Status::NoMaster, ReplyBlob(5, "x"), 0, Outcome::NoTable,
     Status::NoMaster, "NoTable", "<none>"},
    {"NoClient", Status::NoClient, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::NoClient, "NoClient", "<none>"},
    {"Unanswered", Status::Unanswered, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::Unanswered, "Unanswered", "<none>"},
    {"HostGone", Status::HostGone, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::HostGone, "HostGone", "<none>"},
    {"TimedOut", Status::TimedOut, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::TimedOut, "TimedOut", "<none>"},
    {"Refused", Status::Refused, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::Refused, "Refused", "<none>"},
    {"TooLarge", Status::TooLarge, ReplyBlob(5, "x"), 0, Outcome::Failed,
     Status::TooLarge, "TooLarge", "<none>"},
    {"HandlerFailed", Status::HandlerFailed, ReplyBlob(5, "x"), 0,
     Outcome::Failed, Status::HandlerFailed, "HandlerFailed", "<none>"},
    {"BlockNotAllocated", Status::Ok, ReplyBlob(5, "x"), 1, Outcome::Failed,
     Status::TooLarge, "TooLarge", "<none>"},
};

// Uses WithParamInterface because SourceClerkTest already derives from testing::Test;
// TestWithParam would bring in a second copy of that base.
class UnregisteredTest : public SourceClerkTest,
                         public testing::WithParamInterface<Unregistered> {
 protected:
  ~UnregisteredTest() noexcept override {}
};

// The one line that SendSymSrcRegMsg writes for an answer of SS_ID 0.
constexpr char kInvalidIdLine[] =
    "ERROR: INVALID_SS_ID returned during symbol source registration. "
    "Please check your configuration.\r\n";

TEST_P(UnregisteredTest, SaysWhyAndWritesTheDebugLineOnAnInvalidIdAlone) {
  const Unregistered& c = GetParam();
  office_.status = c.status;
  office_.replyBlob = c.blob;
  if (c.failAllocation != 0) FailAllocation(c.failAllocation);
  DebugCapture debug;
  const Registration registration = clerk_.Register(record_);
  EXPECT_EQ(debug.Text(),
            c.outcome == Outcome::InvalidId ? kInvalidIdLine : "");
  EXPECT_FALSE(registration.Registered());
  EXPECT_EQ(registration.Result(), c.outcome);
  EXPECT_EQ(registration.SsId(), 0);
  EXPECT_EQ(registration.ExchangeStatus(), c.exchangeStatus);
  EXPECT_STREQ(registration.Reason(), c.reason);
  EXPECT_EQ(InfoOf(registration), c.info);
  EXPECT_EQ(office_.sendCalls, c.failAllocation == 1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UnregisteredTest,
                         testing::ValuesIn(kUnregistered), [](const auto& p) {
                           return std::string(p.param.name);
                         });

TEST_F(SourceClerkTest, RegistersInProcessThroughTheReceiver) {
  TestReceiver receiver;
  receiver.answer = 7;
  receiver.information = "local";  // from malloc, released by the clerk
  SourceClerk detached(nullptr, 0, &receiver);
  const Registration registration = detached.Register(record_);
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(registration.SsId(), 7);
  EXPECT_EQ(registration.ExchangeStatus(), Status::Ok);
  EXPECT_EQ(InfoOf(registration), "local");

  receiver.answer = 0;
  DebugCapture debug;
  EXPECT_EQ(detached.Register(record_).Result(), Outcome::InvalidId);
  EXPECT_EQ(debug.Text(), "") << "in process, as SendSymSrcRegMsg";

  SourceClerk nowhere(nullptr);
  const Registration none = nowhere.Register(record_);
  EXPECT_EQ(none.Result(), Outcome::NoTable);
  EXPECT_STREQ(none.Reason(), "NoTable");
  EXPECT_EQ(none.ExchangeStatus(), Status::NoMaster);
  EXPECT_EQ(office_.sendCalls, 0);
  ResetAllocations();  // the receiver's blocks were not the module's
}

// A receiver that reports information but hands back no block.
class SizeWithoutBlockReceiver : public ISymTblReceiver {
 public:
  unsigned char RegisterSymSrc(const QORVSymSrcRegData& /*record*/,
                               void** /*info*/, unsigned int& infoSize,
                               std::uint32_t& /*spare*/) override {
    infoSize = 5;
    return 7;
  }
};

TEST_F(SourceClerkTest, RefusesInformationThatTheReceiverReportsButNeverGave) {
  SizeWithoutBlockReceiver receiver;
  SourceClerk detached(nullptr, 0, &receiver);
  const Registration registration = detached.Register(record_);
  EXPECT_EQ(registration.Result(), Outcome::MalformedReply);
  EXPECT_EQ(registration.SsId(), 0);
  EXPECT_EQ(registration.Info(), nullptr);
  EXPECT_EQ(registration.InfoLength(), 0u);
}

// Register is SendSymSrcRegMsg seen through a watching office: the
// clerk's own office gets the message, also from a clerk that is attached
// to it, and keeps its one client.
TEST_F(SourceClerkTest, RegistersThroughTheOfficeOfAnAttachedClerk) {
  RecordingPostOffice master(PostOfficeRole::Master);
  master.replyBlob = ReplyBlob(9, "");
  {
    SourceClerk receiving(&master);
    EXPECT_EQ(master.attachCalls, 1);
    EXPECT_EQ(receiving.Register(record_).SsId(), 9);
    EXPECT_EQ(master.sendCalls, 1);
    EXPECT_EQ(master.sentBlock, ExampleRegBlock());
    EXPECT_EQ(master.attachCalls, 1);
    EXPECT_EQ(master.detachCalls, 0) << "the sending copy detaches nothing";
  }
  EXPECT_EQ(master.detachCalls, 1);
}

TEST_F(SourceClerkTest, SendsAddDataAndPassesTheStatusOn) {
  // These three bytes would be too short for a registration reply. Add-data hands the blob to the
  // caller without parsing it.
  office_.replyBlob = Text("ack");
  const QORVAddData record = ExampleAddRecord();
  ZKIPC::Reply reply;
  EXPECT_EQ(clerk_.SendAddData("MYAPP.ADDDATA", record, &reply), Status::Ok);
  EXPECT_EQ(office_.sentName, "MYAPP.ADDDATA");
  EXPECT_EQ(office_.sentBlock, ExampleAddBlock());
  unsigned int size = 0;
  EXPECT_EQ(std::string(static_cast<const char*>(reply.BlobVal(&size, 0)), 3),
            "ack");
  EXPECT_EQ(BlocksOutstanding(), 0) << "the block is released after the send";

  office_.status = Status::HostGone;
  // The reply argument may be left out. The office's status comes back unchanged, and the block is
  // still released, which TearDown checks.
  EXPECT_EQ(clerk_.SendAddData("MYAPP.ADDDATA", record), Status::HostGone);
  EXPECT_EQ(office_.sendCalls, 2);
}

TEST_F(SourceClerkTest, SendsNoAddDataThatItCannotMarshal) {
  QORVAddData nullData = ExampleAddRecord();
  nullData.data = nullptr;
  SourceClerk detached(nullptr);
  // Three causes give three statuses: NoMaster without an office, Refused for a record that cannot
  // be marshalled, and TooLarge when the block cannot be allocated.
  EXPECT_EQ(detached.SendAddData("A", ExampleAddRecord()), Status::NoMaster);
  EXPECT_EQ(clerk_.SendAddData("A", nullData), Status::Refused);
  // Armed only now, so that neither call above can use up the failure meant for the next one.
  FailAllocation(1);
  EXPECT_EQ(clerk_.SendAddData("A", ExampleAddRecord()), Status::TooLarge);
  EXPECT_EQ(office_.sendCalls, 0);
}

TEST_F(SourceClerkTest, GivesTheBlockBackWhenThePostOfficeThrows) {
  office_.throwOnSend = true;
  // The exception must reach the caller with its type intact. That the blocks were freed on the
  // way out is checked by TearDown, not here.
  EXPECT_THROW(clerk_.Register(record_), OfficeError);
  EXPECT_THROW(clerk_.SendAddData("A", ExampleAddRecord()), OfficeError);
}

}  // namespace
}  // namespace QORV::Testing
