// Every allocation that the module makes, failed in turn: each operation is
// run once to count its allocations, then once more per allocation with
// that one failing. Each run must end in the outcome that the operation
// promises, with every block given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Bytes.h"
#include "support/Clerks.h"
#include "support/RecordingPostOffice.h"

namespace QORV::Testing {
namespace {

const QORVSymSrcRegData kRecord = ExampleRegRecord();  // a 34-byte block

// Runs one operation with allocation number `failing` failing (0: none)
// and checks its outcome.
using Operation = void (*)(int failing);

// A marshalling whose allocation succeeded holds a new block (released
// here); one whose allocation failed kept the message's old pointer.
void ExpectMarshalOutcome(TestClerk& clerk, bool made,
                          const ZKIPC::BlockMsg& msg, const void* before,
                          int failing) {
  if (failing == 0) {
    EXPECT_TRUE(made);
    EXPECT_NE(msg.data, before);
    clerk.DestroyBlockMsgContents(msg.data);
  } else {
    EXPECT_FALSE(made);
    EXPECT_EQ(msg.data, before) << "no new block, the old pointer kept";
  }
}

void MarshalRegistrationBlock(int failing) {
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  TestClerk clerk(&office, 0, nullptr);
  int before = 0;
  ZKIPC::BlockMsg msg;
  msg.SetName("kept");
  msg.data = &before;
  const bool made = clerk.MarshallSymSrcRegMsg(kRecord, msg);
  EXPECT_EQ(msg.size, 34u) << "the size is set before allocating";
  EXPECT_STREQ(msg.name, "kept");
  ExpectMarshalOutcome(clerk, made, msg, &before, failing);
}

void MarshalAddDataBlock(int failing) {
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  TestClerk clerk(&office, 7, nullptr);
  int before = 0;
  ZKIPC::BlockMsg msg;
  msg.data = &before;
  const bool made = clerk.MarshallAddDataMsg(ExampleAddRecord(), msg);
  EXPECT_EQ(msg.size, 34u) << "the size is set before allocating";
  ExpectMarshalOutcome(clerk, made, msg, &before, failing);
}

// Registration by message answered with SS_ID 5 and `info`. Allocation 1
// is the registration block, 2 the information block.
void Register(int failing, const std::string& info) {
  RecordingPostOffice office(PostOfficeRole::Sender);
  office.replyBlob = ReplyBlob(5, info);
  TestClerk clerk(&office, 0, nullptr);
  int callers = 0;
  void* handed = &callers;
  unsigned int handedSize = 99;
  const short id = clerk.SendSymSrcRegMsg(kRecord, &handed, handedSize);
  if (failing == 0) {
    EXPECT_EQ(id, 5);
    ASSERT_EQ(handedSize, info.size());
    if (info.empty()) {
      EXPECT_EQ(handed, &callers);
    } else {
      EXPECT_EQ(std::string(static_cast<const char*>(handed), handedSize),
                info);
      clerk.DestroySymSrcInfo(&handed);
    }
    return;
  }
  // A failed exchange: no SS_ID, no information, the caller's pointer as
  // it was.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(handedSize, 0u);
  EXPECT_EQ(handed, &callers);
  // Without its block there is nothing to send.
  EXPECT_EQ(office.sendCalls, failing == 1 ? 0 : 1);
}

void RegisterWithInformation(int failing) { Register(failing, "info!"); }
void RegisterWithoutInformation(int failing) { Register(failing, ""); }

// Receiving allocates nothing: records point into the received block.
void UnmarshalBoth(int) {
  ZKIPC::PostOffice office(PostOfficeRole::Master);
  TestClerk clerk(&office, 0, nullptr);
  Bytes registration = ExampleRegBlock();
  QORVSymSrcRegData record{};
  EXPECT_TRUE(clerk.UnmarshallSymSrcRegMsg(MessageOver(registration), record));
  Bytes addData = ExampleAddBlock();
  QORVAddData data;
  EXPECT_TRUE(clerk.UnmarshallAddDataMsg(MessageOver(addData), data));
}

struct Site {
  const char* name;
  Operation run;
  int allocations;  // that the operation makes when none fails
};

const Site kSites[] = {
    {"RegistrationBlock", MarshalRegistrationBlock, 1},
    {"AddDataBlock", MarshalAddDataBlock, 1},
    {"RegistrationAndInformationBlock", RegisterWithInformation, 2},
    {"RegistrationWithoutInformation", RegisterWithoutInformation, 1},
    {"Unmarshalling", UnmarshalBoth, 0},
};

class AllocationFailureTest : public testing::TestWithParam<Site> {};

TEST_P(AllocationFailureTest, FailsEachAllocationInTurnAndLeaksNothing) {
  const Site& site = GetParam();
  ResetAllocations();
  site.run(0);
  EXPECT_EQ(BlocksOutstanding(), 0);
  const int allocations = AllocationsAsked();
  ASSERT_EQ(allocations, site.allocations)
      << "a new allocation site needs its outcome checked";

  for (int failing = 1; failing <= allocations; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    ResetAllocations();
    FailAllocation(failing);
    site.run(failing);
    EXPECT_GE(AllocationsAsked(), failing);
    EXPECT_EQ(BlocksOutstanding(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, AllocationFailureTest,
                         testing::ValuesIn(kSites), [](const auto& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace QORV::Testing
