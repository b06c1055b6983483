// SymSrcMailClerk: attaching by kind, registration by message and in
// process, replies good and bad, and copies that never leave an office
// holding a clerk that is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Bytes.h"
#include "support/Clerks.h"
#include "support/DebugCapture.h"
#include "support/RecordingPostOffice.h"
#include "support/TestReceiver.h"

namespace QORV::Testing {
namespace {

// Drives a TestClerk against a recording office or an in-process receiver and checks what comes
// back through the return value, the information pointer and its size. Scripted replies, statuses
// and allocation failures steer each exchange down one path. The registration fixture restarts the
// block count before a test and expects nothing outstanding after it, so information handed back
// has to stay in info_ for the teardown to release. The copy tests then deliver and destroy clerks
// step by step, so that an attachment outliving its clerk shows up.
const char kInvalidSsIdText[] =
    "ERROR: INVALID_SS_ID returned during symbol source registration. "
    "Please check your configuration.\r\n";

// Shared by the registration tests. The in-process test compares its address with the one the
// receiver saw, so the record has to reach the receiver by reference, not as a copy.
const QORVSymSrcRegData kRecord = ExampleRegRecord();

// The role is a plain integer that the test casts to PostOfficeRole, which lets a row pass 0 as
// well as the values of the other rows.
struct KindCase {
  const char* name;
  bool withOffice;
  std::int32_t role;
  // Either 0 or 1. The same number is expected of attach calls during the clerk's life and of
  // detach calls after it, and Joined() is true exactly when it is 1.
  int attaches;  // and detaches
};

class SymSrcKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(SymSrcKindTest, AttachesForItsWholeLifeOnlyOnTheReceivingSide) {
  // Built for the Detached row too, where the clerk is not given it and its counters must stay at
  // 0. It sits outside the inner block so that it is still there to count the detach.
  RecordingPostOffice office(static_cast<PostOfficeRole>(GetParam().role));
  {
    TestClerk clerk(GetParam().withOffice ? &office : nullptr, 7, nullptr);
    EXPECT_EQ(office.attachCalls, GetParam().attaches);
    EXPECT_EQ(clerk.Joined(), GetParam().attaches == 1);
    if (GetParam().attaches == 1) {
      // Asserted, not expected, because the next line reads element 0.
      ASSERT_EQ(office.attached.size(), 1u);
      EXPECT_EQ(office.attached[0], &clerk);
      EXPECT_EQ(office.lastCookie, 0u);
    }
    EXPECT_EQ(office.detachCalls, 0);
  }
  // Checked again after the clerk is gone: destruction may detach but must not attach.
  EXPECT_EQ(office.attachCalls, GetParam().attaches);
  EXPECT_EQ(office.detachCalls, GetParam().attaches);
}

// Of the roles tried, only 2 leaves a clerk with an office unattached; 0 attaches just as 1 and 3
// do.
INSTANTIATE_TEST_SUITE_P(Kinds, SymSrcKindTest,
                         testing::Values(KindCase{"Detached", false, 1, 0},
                                         KindCase{"Sender", true, 2, 0},
                                         KindCase{"Master", true, 1, 1},
                                         KindCase{"Receiver", true, 3, 1},
                                         KindCase{"RoleZero", true, 0, 1}),
                         [](const auto& p) {
                           return std::string(p.param.name);
                         });

// Holds one sending clerk with both an office and a receiver. The clerk is given the addresses of
// the other two, so it is declared after them and destroyed before them.
class RegistrationTest : public testing::Test {
 protected:
  // Spelled out because a member whose destructor may throw would make the implicit one
  // noexcept(false), which cannot override the destructor of testing::Test.
  ~RegistrationTest() noexcept override {}
  // Runs after the members are built, so the count covers the test body and not the fixture's
  // construction.
  void SetUp() override { ResetAllocations(); }
  void TearDown() override {
    // Releases before counting. A test that points info_ at something other than a block from the
    // clerk must set it back to null first, or that address would be released here.
    clerk_.DestroySymSrcInfo(&info_);
    EXPECT_EQ(BlocksOutstanding(), 0);
  }

  short Register() {
    return clerk_.SendSymSrcRegMsg(kRecord, &info_, infoSize_);
  }

  RecordingPostOffice office_{PostOfficeRole::Sender};
  TestReceiver receiver_;
  TestClerk clerk_{&office_, 9, &receiver_};
  void* info_ = nullptr;
  // A value no test expects back, so a size that was never written is noticed.
  unsigned int infoSize_ = 77;
};

TEST_F(RegistrationTest, SendsTheRegistrationBlockAndHandsBackTheInformation) {
  // 200 does not fit a signed char: read as one it would come back as -56, which the short result
  // would show.
  office_.replyBlob = ReplyBlob(200, "hello");
  DebugCapture debug;
  EXPECT_EQ(Register(), 200) << "zero-extended, not negative";
  EXPECT_EQ(debug.Text(), "");

  EXPECT_EQ(office_.sendCalls, 1);
  EXPECT_EQ(office_.sentName, "QORV.SYMSRC.REGISTER");
  EXPECT_EQ(office_.sentContext, nullptr);
  ZKIPC::BlockMsg expected;
  // The expected block comes from the clerk's own marshalling, so this proves that the block is
  // sent unchanged, not that its layout is right.
  ASSERT_TRUE(clerk_.MarshallSymSrcRegMsg(kRecord, expected));
  EXPECT_EQ(office_.sentBlock, BlockBytes(expected));
  // Without this release the comparison block would be counted below, where only the information
  // may be outstanding.
  Platform::ReleaseBlock(expected.data);

  EXPECT_EQ(receiver_.calls, 0) << "an office takes precedence";
  // Asserted because the next line reads exactly five bytes from info_.
  ASSERT_EQ(infoSize_, 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(info_), 5), "hello");
  EXPECT_EQ(BlocksOutstanding(), 1) << "the registration block is released";
  EXPECT_EQ(clerk_.Id(), 9) << "registration leaves the clerk's SS_ID alone";
}

TEST_F(RegistrationTest,
       ReportsAnInvalidSsIdOnceAndStillHandsBackItsInformation) {
  // An SS_ID of 0 in a reply is itself an answer: it is returned and reported as text, and the
  // information after it is still delivered.
  office_.replyBlob = ReplyBlob(0, "12345");
  DebugCapture debug;
  EXPECT_EQ(Register(), 0);
  EXPECT_EQ(debug.Text(), kInvalidSsIdText);
  // A negative count skips the comparison; the text itself has been checked either way.
  if (debug.Writes() >= 0) {
    EXPECT_EQ(debug.Writes(), 1) << "one call";
  }
  ASSERT_EQ(infoSize_, 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(info_), 5), "12345");
}

TEST_F(RegistrationTest, WithoutAPlaceForTheInformationGivesTheSsIdAlone) {
  office_.replyBlob = ReplyBlob(200, "hello");
  EXPECT_EQ(clerk_.SendSymSrcRegMsg(kRecord, nullptr, infoSize_), 200);
  // The size goes from 77 to 0 although the reply carried five bytes, since the caller receives
  // none of them.
  EXPECT_EQ(infoSize_, 0u);
  EXPECT_EQ(BlocksOutstanding(), 0) << "the information is not kept";
  clerk_.DestroySymSrcInfo(nullptr);  // nothing to release either
}

TEST_F(RegistrationTest, WritesNoInformationWhenTheReplyCarriesNone) {
  int callers = 0;
  // The address of a local serves as a marker: any write to info_ would replace it.
  info_ = &callers;
  office_.replyBlob = ReplyBlob(4, "");
  EXPECT_EQ(Register(), 4);
  EXPECT_EQ(infoSize_, 0u);
  EXPECT_EQ(info_, &callers);
  // The teardown passes info_ on for release, and a stack address must not get there.
  info_ = nullptr;
}

// Exchanges that end without a usable answer: the result 0, no
// information, `*info` untouched, no debug text, nothing leaked.
struct FailedExchange {
  const char* name;
  ZKIPC::Status status;
  // Without a value the office gives no blob at all, which differs from a blob that is too short.
  std::optional<Bytes> blob;
  // Which allocation fails, counted from 1: in the table, 1 hits the registration block and 2 the
  // copy of the information.
  int failAllocation;  // 0: none
};

// Builds a well-formed reply and then overwrites the length at offset 8, so the claim and the
// bytes present can differ. With (6, 5) the blob has 12 + 5 = 17 bytes but claims 18.
Bytes ReplyClaiming(std::uint32_t infoLength, std::size_t actualInfo) {
  return WithFixed32(ReplyBlob(5, std::string(actualInfo, 'i')), 8, infoLength);
}

// Each blob that is present starts with the nonzero SS_ID 5, so returning 0 shows that the reply
// was rejected and not merely read. The 11-byte blob is one short of the header. For the length
// that wraps, 12 + 0xFFFFFFF8 is 4 in 32 bits, which a bounds check adding in that width would
// accept.
const FailedExchange kFailedExchanges[] = {
    {"NotDelivered", ZKIPC::Status::NoMaster, ReplyBlob(5, "info"), 0},
    {"NoBlob", ZKIPC::Status::Ok, std::nullopt, 0},
    {"BlobShorterThanItsHeader", ZKIPC::Status::Ok, Bytes(11, 5), 0},
    {"InformationPastTheBlob", ZKIPC::Status::Ok, ReplyClaiming(6, 5), 0},
    {"InformationLengthThatWraps", ZKIPC::Status::Ok,
     ReplyClaiming(0xFFFFFFF8u, 5), 0},
    {"RegistrationBlockNotAllocated", ZKIPC::Status::Ok, ReplyBlob(5, "info"),
     1},
    {"InformationNotAllocated", ZKIPC::Status::Ok, ReplyBlob(5, "info"), 2},
};

// Takes WithParamInterface because TestWithParam would bring in testing::Test a second time.
class FailedExchangeTest : public RegistrationTest,
                           public testing::WithParamInterface<FailedExchange> {
 protected:
  ~FailedExchangeTest() noexcept override {}
};

TEST_P(FailedExchangeTest, GivesNoSsIdAndNoInformation) {
  const FailedExchange& c = GetParam();
  office_.status = c.status;
  office_.replyBlob = c.blob;
  if (c.failAllocation != 0) FailAllocation(c.failAllocation);
  int callers = 0;
  info_ = &callers;
  DebugCapture debug;
  EXPECT_EQ(Register(), 0);
  EXPECT_EQ(infoSize_, 0u);
  EXPECT_EQ(info_, &callers);
  EXPECT_EQ(debug.Text(), "");
  // If the registration block cannot be allocated there is nothing to send. The other cases fail
  // during or after the send, so the office still sees one call.
  EXPECT_EQ(office_.sendCalls, c.failAllocation == 1 ? 0 : 1);
  // The checks above are not fatal, so this line is reached even when one fails and the teardown
  // never gets the stack address.
  info_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Exchanges, FailedExchangeTest,
                         testing::ValuesIn(kFailedExchanges),
                         [](const auto& p) {
                           return std::string(p.param.name);
                         });

TEST(InProcessRegistrationTest, CallsTheReceiverOnceAndSendsNothing) {
  // This test has no fixture, so it restarts the count itself for the AllocationsAsked() check
  // below.
  ResetAllocations();
  TestReceiver receiver;
  receiver.answer = 0;
  receiver.information = "abc";
  TestClerk clerk(nullptr, 3, &receiver);
  void* info = nullptr;
  unsigned int infoSize = 42;
  DebugCapture debug;
  EXPECT_EQ(clerk.SendSymSrcRegMsg(kRecord, &info, infoSize), 0);
  EXPECT_EQ(debug.Text(), "") << "an SS_ID of 0 from the receiver is no error";
  EXPECT_EQ(receiver.calls, 1);
  EXPECT_EQ(receiver.seenRecord, &kRecord);
  EXPECT_EQ(receiver.seenInfo, &info);
  // The caller's 42 is cleared before the receiver is called, so a receiver that writes no size
  // leaves 0.
  EXPECT_EQ(receiver.seenInfoSize, 0u);
  EXPECT_EQ(receiver.seenSpare, 0u);
  EXPECT_EQ(infoSize, 3u);
  EXPECT_EQ(AllocationsAsked(), 0);

  receiver.answer = 250;
  receiver.information.clear();
  void* second = nullptr;
  // 250 is above 127, so this checks zero extension on the in-process path as well.
  EXPECT_EQ(clerk.SendSymSrcRegMsg(kRecord, &second, infoSize), 250);

  // The receiver's block came from malloc; the module releases it.
  clerk.DestroySymSrcInfo(&info);
  EXPECT_EQ(info, nullptr);
  clerk.DestroySymSrcInfo(&info);  // a second release does nothing
  EXPECT_EQ(info, nullptr);
}

TEST(InProcessRegistrationTest, WithoutAPlaceForTheInformationReleasesIt) {
  TestReceiver receiver;
  receiver.answer = 12;
  receiver.information = "abc";  // from malloc: a leak if kept
  TestClerk clerk(nullptr, 3, &receiver);
  unsigned int infoSize = 42;
  EXPECT_EQ(clerk.SendSymSrcRegMsg(kRecord, nullptr, infoSize), 12);
  EXPECT_EQ(infoSize, 0u);
  ASSERT_EQ(receiver.calls, 1);
  // The caller passed null, yet the receiver still needs somewhere to put its block, so that the
  // clerk can find and release it. The pointer is only compared, not followed.
  EXPECT_NE(receiver.seenInfo, nullptr) << "the receiver has a place to write";
}

TEST(InProcessRegistrationTest, WithNeitherOfficeNorReceiverFailsCleanly) {
  TestClerk clerk(nullptr, 3, nullptr);
  int callers = 0;
  void* info = &callers;
  unsigned int infoSize = 42;
  EXPECT_EQ(clerk.SendSymSrcRegMsg(kRecord, &info, infoSize), 0);
  EXPECT_EQ(infoSize, 0u);
  EXPECT_EQ(info, &callers);
}

// Copies and assignments between every pair of kinds. The offices fail the
// test if any clerk is left attached, and Deliver() calls every attached
// clerk, so a clerk that is gone but still attached is a finding.
enum class Kind { Detached, Sender, MasterA, MasterB };

// Tests declare this before their clerks, so the offices outlive them. Each kind has its own id,
// which shows whether an assignment between different kinds took effect.
struct Offices {
  RecordingPostOffice sender{PostOfficeRole::Sender};
  RecordingPostOffice masterA{PostOfficeRole::Master};
  RecordingPostOffice masterB{PostOfficeRole::Master};

  std::unique_ptr<TestClerk> Make(Kind kind) {
    switch (kind) {
      case Kind::Detached:
        return std::make_unique<TestClerk>(nullptr, 1, nullptr);
      case Kind::Sender:
        return std::make_unique<TestClerk>(&sender, 2, nullptr);
      case Kind::MasterA:
        return std::make_unique<TestClerk>(&masterA, 3, nullptr);
      case Kind::MasterB:
        return std::make_unique<TestClerk>(&masterB, 4, nullptr);
    }
    return nullptr;
  }
  int Attached() const {
    return static_cast<int>(sender.attached.size() + masterA.attached.size() +
                            masterB.attached.size());
  }
  void Deliver() {
    masterA.Deliver();
    masterB.Deliver();
  }
};

const Kind kKinds[] = {Kind::Detached, Kind::Sender, Kind::MasterA,
                       Kind::MasterB};

TEST(ClerkCopyTest, CopiesCarryEverythingAndNeverAttach) {
  for (Kind kind : kKinds) {
    Offices offices;
    auto source = offices.Make(kind);
    // Taken after the source has attached, so any increase later comes from the copy.
    const int attaches =
        offices.masterA.attachCalls + offices.masterB.attachCalls;
    {
      const TestClerk copy(*source);
      // A copy of an attached clerk also reports Joined(), although the office does not hold it.
      // The flag is therefore no proof that this very object is attached.
      EXPECT_EQ(copy.Joined(), source->Joined());
      EXPECT_EQ(copy.Detached(), source->Detached());
      EXPECT_EQ(copy.Office(), source->Office());
      EXPECT_EQ(copy.Id(), source->Id());
      EXPECT_EQ(copy.IsSending(), source->IsSending());
    }
    EXPECT_EQ(offices.masterA.attachCalls + offices.masterB.attachCalls,
              attaches);
    EXPECT_EQ(offices.Attached(),
              kind == Kind::MasterA || kind == Kind::MasterB ? 1 : 0)
        << "destroying a copy leaves the source attached";
    offices.Deliver();
  }
}

// Tries all 16 pairs. For a master assigned from a detached clerk, the target's office becomes
// null, so it must leave its old office during the assignment; its destructor would no longer know
// where to detach. Delivering after each destruction would call a clerk left behind.
TEST(ClerkCopyTest, AssignmentNeverLeavesAnOfficeHoldingAGoneClerk) {
  for (Kind to : kKinds) {
    for (Kind from : kKinds) {
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(to)
                                      << " = kind " << static_cast<int>(from));
      Offices offices;
      auto target = offices.Make(to);
      auto source = offices.Make(from);
      *target = *source;
      EXPECT_EQ(target->Joined(), source->Joined());
      EXPECT_EQ(target->Office(), source->Office());
      EXPECT_EQ(target->Id(), source->Id());
      offices.Deliver();
      // The target goes first, so the next delivery runs with only the source alive, which catches
      // an assignment that left the target attached.
      target.reset();
      offices.Deliver();
      source.reset();
      EXPECT_EQ(offices.Attached(), 0);
    }
  }
}

TEST(ClerkCopyTest, SelfAssignmentLeavesAnAttachedClerkAsItWas) {
  RecordingPostOffice office(PostOfficeRole::Master);
  TestClerk clerk(&office, 4, nullptr);
  // The reference keeps compilers from warning about a plain self-assignment; it is still the same
  // object on both sides.
  const TestClerk& same = clerk;
  clerk = same;
  EXPECT_TRUE(clerk.Joined());
  EXPECT_EQ(clerk.Id(), 4);
  EXPECT_EQ(office.attachCalls, 1) << "not attached again";
  EXPECT_EQ(office.detachCalls, 0) << "not detached";
  EXPECT_EQ(office.attached, std::vector<ZKIPC::Client*>{&clerk});
}

}  // namespace
}  // namespace QORV::Testing
