// MailClerk: its sides by role, detached refusals and copies.
#include <gtest/gtest.h>

#include <memory>

#include "platform/Platform.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Clerks.h"

namespace QORV::Testing {
namespace {

// Checks how MailClerk finds its side and what it does without an office. Whether a clerk sends is
// settled when it is built, while IsMaster asks the office each time, so changing the role
// afterwards affects one and not the other. Copies share the office pointer. A clerk built on null
// is detached: it counts as receiving and refuses to marshal or unmarshal, leaving the caller's
// message and record as they were.
struct RoleCase {
  std::int32_t role;
  bool sending;
  bool master;
};

class MailClerkRoleTest : public testing::TestWithParam<RoleCase> {};

TEST_P(MailClerkRoleTest, ReportsItsSide) {
  ZKIPC::PostOffice office(static_cast<PostOfficeRole>(GetParam().role));
  const PlainClerk clerk(&office);
  EXPECT_EQ(clerk.IsSending(), GetParam().sending);
  EXPECT_EQ(clerk.IsReceiving(), !GetParam().sending);
  EXPECT_EQ(clerk.IsMaster(), GetParam().master);
  EXPECT_FALSE(clerk.Detached());
  EXPECT_EQ(office.ClientCount(), 0) << "a MailClerk never attaches";

  const PlainClerk copy(
      clerk);  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.IsSending(), GetParam().sending);
  EXPECT_EQ(copy.IsMaster(), GetParam().master);
  EXPECT_EQ(copy.Office(), &office);
}

// Only role 2 sends and only role 1 is master; 0, 3 and -1 receive without being master.
INSTANTIATE_TEST_SUITE_P(
    Roles, MailClerkRoleTest,
    testing::Values(RoleCase{0, false, false}, RoleCase{1, false, true},
                    RoleCase{2, true, false}, RoleCase{3, false, false},
                    RoleCase{-1, false, false}),
    [](const auto& p) { return "Role" + std::to_string(p.index); });

TEST(MailClerkTest, AsksTheOfficeForMasterOnEveryCall) {
  ZKIPC::PostOffice office(PostOfficeRole::Master);
  const PlainClerk clerk(&office);
  const PlainClerk copy(
      clerk);  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_TRUE(clerk.IsMaster());
  // Changed behind both clerks' backs: original and copy must notice, since neither keeps its own
  // master flag.
  office.role = PostOfficeRole::Sender;
  EXPECT_FALSE(clerk.IsMaster());
  EXPECT_FALSE(copy.IsMaster());
  EXPECT_FALSE(clerk.IsSending())
      << "the side is the one taken at construction";
}

// The class itself, as an application makes it, through its public
// constructor and destroyed through its virtual destructor.
TEST(MailClerkTest,
     PlainMailClerkOnTheHeapKeepsItsSideAndLeavesTheOfficeAlone) {
  ResetAllocations();
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  {
    // The inner scope ends the clerk while the office still lives, so the client count below also
    // covers destruction.
    const std::unique_ptr<MailClerk> clerk(new MailClerk(&office));
    EXPECT_TRUE(clerk->IsSending());
    EXPECT_FALSE(clerk->IsMaster());
  }
  const std::unique_ptr<MailClerk> detached(new MailClerk(nullptr));
  EXPECT_TRUE(detached->IsReceiving());
  EXPECT_EQ(office.ClientCount(), 0);
  EXPECT_EQ(AllocationsAsked(), 0);
}

TEST(MailClerkTest, DetachedClerkReceivesAndRefusesToMarshal) {
  ResetAllocations();
  const PlainClerk clerk(nullptr);
  EXPECT_TRUE(clerk.Detached());
  EXPECT_FALSE(clerk.IsSending());
  EXPECT_TRUE(clerk.IsReceiving());
  EXPECT_FALSE(clerk.IsMaster());

  // Its address is a recognisable value for msg.data, so any write by the refused call would show.
  int marker = 0;
  ZKIPC::BlockMsg msg;
  msg.SetName("KEEP");
  msg.data = &marker;
  msg.size = 5;
  const QORVSymSrcRegData record = ExampleRegRecord();
  EXPECT_FALSE(clerk.MarshallSymSrcRegMsg(record, msg));
  EXPECT_STREQ(msg.name, "KEEP");
  EXPECT_EQ(msg.data, &marker);
  EXPECT_EQ(msg.size, 5u);
  EXPECT_EQ(AllocationsAsked(), 0);

  // A well-formed block is refused too.
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  // An attached clerk makes the block, so the refusal below can only come from the other clerk
  // being detached.
  const PlainClerk sender(&office);
  ZKIPC::BlockMsg sent;
  ASSERT_TRUE(sender.MarshallSymSrcRegMsg(record, sent));
  QORVSymSrcRegData read{9, 9, nullptr, nullptr, 9};
  EXPECT_FALSE(clerk.UnmarshallSymSrcRegMsg(sent, read));
  EXPECT_EQ(read.value1, 9u);
  EXPECT_EQ(read.text1, nullptr);
  // A bare BlockMsg is not an owner here, so the test releases the block itself.
  Platform::ReleaseBlock(sent.data);
}

}  // namespace
}  // namespace QORV::Testing
