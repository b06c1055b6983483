// Edge cases that the main suites leave out: a message that claims bytes it
// does not carry, a string size past 32 bits, a plain MailClerk that lives
// on the heap, and a clerk assigned to itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "clerks/RegBlock.h"
#include "support/AllocationControl.h"
#include "support/Clerks.h"

namespace QORV::Testing {
namespace {

TEST(EdgeBranchTest, AddDataMessageWithASizeButNoBytesIsRefusedUntouched) {
  ZKIPC::PostOffice office(PostOfficeRole::Master);
  const TestClerk clerk(&office, 0, nullptr);
  ZKIPC::BlockMsg msg;
  msg.size = 64;
  const char untouched[] = "untouched";
  QORVAddData record;
  record.length = 5;
  record.data = untouched;
  EXPECT_FALSE(clerk.UnmarshallAddDataMsg(msg, record));
  EXPECT_EQ(record.length, 5u);
  EXPECT_EQ(record.data, untouched);
}

TEST(EdgeBranchTest, RegistrationBlockRefusesAStringSizePast32Bits) {
  // Only a 64-bit caller can hold such a string; the sizes travel as
  // 64-bit values on every target.
  std::uint64_t size = 7;
  EXPECT_FALSE(Wire::RegBlockSize(std::uint64_t{1} << 32, 1, size));
  EXPECT_FALSE(Wire::RegBlockSize(1, std::uint64_t{1} << 32, size));
  EXPECT_EQ(size, 7u) << "no size is given for a refused block";
}

TEST(EdgeBranchTest,
     PlainMailClerkOnTheHeapKeepsItsSideAndLeavesTheOfficeAlone) {
  ResetAllocations();
  ZKIPC::PostOffice office(PostOfficeRole::Sender);
  {
    const std::unique_ptr<MailClerk> clerk(new MailClerk(&office));
    EXPECT_TRUE(clerk->IsSending());
    EXPECT_FALSE(clerk->IsMaster());
  }
  const std::unique_ptr<MailClerk> detached(new MailClerk(nullptr));
  EXPECT_TRUE(detached->IsReceiving());
  EXPECT_EQ(office.ClientCount(), 0);
  EXPECT_EQ(AllocationsAsked(), 0);
}

TEST(EdgeBranchTest, SelfAssignmentLeavesAnAttachedClerkAsItWas) {
  ZKIPC::PostOffice office(PostOfficeRole::Master);
  TestClerk clerk(&office, 4, nullptr);
  const TestClerk& same = clerk;
  clerk = same;
  EXPECT_TRUE(clerk.Joined());
  EXPECT_EQ(clerk.Id(), 4);
  EXPECT_EQ(office.ClientCount(), 1) << "neither detached nor attached again";
}

}  // namespace
}  // namespace QORV::Testing
