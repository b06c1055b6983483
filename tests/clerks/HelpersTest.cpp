// The header-only helpers of the public headers: the registration reply
// written for the answering side, and the owner of a marshalled block.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

#include "QORVMail/MarshalledMsg.h"
#include "QORVMail/SymSrcRegReply.h"
#include "support/AllocationControl.h"
#include "support/Bytes.h"
#include "support/Clerks.h"
#include "support/RecordingPostOffice.h"

namespace QORV::Testing {
namespace {

// Covers two helpers: the writer of a registration reply and the scoped owner of a marshalled
// block. The reply tests compare raw bytes through BlobOf, which turns a null blob into an empty
// byte string, and then let a master clerk answer a sender over a shared exchange. The owner tests
// marshal through the fixture's clerk and follow the count of outstanding blocks through scope
// exit, exceptions, moves and failure. That count means something only after ResetAllocations, so
// it comes first.
Bytes BlobOf(const ZKIPC::Reply& reply) {
  unsigned int size = 0;
  const auto* blob = static_cast<const unsigned char*>(reply.BlobVal(&size, 0));
  return blob == nullptr ? Bytes() : Bytes(blob, blob + size);
}

TEST(SymSrcRegReplyTest, WritesTheReplyByteForByte) {
  // Byte 0 holds the answer and seven zeros follow. The length then sits at offset 8 and the
  // information starts at 12.
  const Bytes kHeader200 = {200, 0, 0, 0, 0, 0, 0, 0};
  const Bytes kHeader5 = {5, 0, 0, 0, 0, 0, 0, 0};
  ZKIPC::Reply reply;
  ASSERT_TRUE(SetSymSrcRegReply(&reply, 200, "abc", 3));
  EXPECT_EQ(BlobOf(reply), kHeader200 + Le32(3) + Text("abc"));

  // Writes to the same reply again: the new blob replaces the old one, and null information is
  // accepted when its size is 0.
  ASSERT_TRUE(SetSymSrcRegReply(&reply, 5, nullptr, 0));
  EXPECT_EQ(BlobOf(reply), kHeader5 + Le32(0));
}

TEST(SymSrcRegReplyTest, RefusesWhatItCannotWriteAndLeavesTheReply) {
  const char info[] = "abc";
  struct Case {
    const char* name;
    bool withReply;
    const void* info;
    unsigned int infoSize;
  };
  // In the last case 12 header bytes plus UINT_MAX - 11 make UINT_MAX + 1, the smallest total that
  // no longer fits. `info` really has only four bytes, so the refusal must come before any
  // copying.
  for (const Case& c : {Case{"no reply", false, info, 3},
                        Case{"no information", true, nullptr, 3},
                        Case{"past 32 bits", true, info, UINT_MAX - 11}}) {
    ZKIPC::Reply reply;
    ASSERT_TRUE(reply.SetBlob("keep", 4));
    EXPECT_FALSE(SetSymSrcRegReply(c.withReply ? &reply : nullptr, 1, c.info,
                                   c.infoSize))
        << c.name;
    EXPECT_EQ(BlobOf(reply), Text("keep")) << c.name;
  }
}

// A master clerk that answers every registration through the helper.
class HelperAnsweringClerk : public AnsweringClerk {
 public:
  HelperAnsweringClerk(ZKIPC::PostOffice* office, unsigned char answer,
                       std::string info)
      : AnsweringClerk(office), answer_(answer), info_(std::move(info)) {}
  // An override may not have a looser exception specification than its base, so this compiles only
  // because the base destructor may throw too.
  ~HelperAnsweringClerk() noexcept(false) override = default;

 protected:
  // Ignores the request and passes on the helper's result, so a reply that could not be written
  // counts as no answer.
  bool Answer(const ZKIPC::BlockMsg&, const QORVSymSrcRegData&,
              ZKIPC::Reply& reply) override {
    return SetSymSrcRegReply(&reply, answer_, info_.data(),
                             static_cast<unsigned int>(info_.size()));
  }

 private:
  unsigned char answer_;
  std::string info_;
};

// Long information takes the helper's heap path; SS_ID 0 still hands the
// information back.
TEST(SymSrcRegReplyTest, AnswersARegistrationThatTheClerkReadsBack) {
  ResetAllocations();
  for (const auto& [answer, info] :
       {std::pair<unsigned char, std::string>{200, "abc"},
        {7, std::string(1000, 'i')},
        {0, "refused, with reasons"},
        {9, ""}}) {
    // The exchange is declared before the offices and the offices before the clerks, so
    // destruction runs the other way and no clerk outlives its office.
    ZKIPC::Exchange exchange;
    ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
    ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
    const HelperAnsweringClerk table(&master, answer, info);
    const TestClerk source(&sender, 0, nullptr);
    void* got = nullptr;
    unsigned int gotSize = 0;
    EXPECT_EQ(source.SendSymSrcRegMsg(MakeRegRecord(1, 2, "a", "b", 3), &got,
                                      gotSize),
              answer);
    EXPECT_EQ(std::string(static_cast<const char*>(got), gotSize), info);
    // Empty information comes back as a null pointer, not as a block of length zero.
    EXPECT_EQ(got == nullptr, info.empty());
    // The information belongs to the caller. For the last pair this call gets a pointer to null.
    source.DestroySymSrcInfo(&got);
  }
  EXPECT_EQ(BlocksOutstanding(), 0);
}

class MarshalledMsgTest : public testing::Test {
 protected:
  // testing::Test has a virtual destructor that does not throw; a looser specification picked up
  // from a member would not compile.
  ~MarshalledMsgTest() noexcept override {}
  void SetUp() override { ResetAllocations(); }

  // Marshals a three-byte payload into `out`.
  bool Fill(MarshalledMsg& out) {
    QORVAddData record;
    record.sourceId = 7;
    record.length = 3;
    record.data = "abc";
    return clerk_.MarshallAddDataMsg(record, out.Msg());
  }

  // Must stay above clerk_, which is built with its address and has to be destroyed first.
  RecordingPostOffice office_{PostOfficeRole::Sender};
  TestClerk clerk_{&office_, 7, nullptr};
};

TEST_F(MarshalledMsgTest, GivesTheBlockBackAtTheEndOfItsScope) {
  {
    MarshalledMsg out(clerk_);
    ASSERT_TRUE(Fill(out));
    out.Msg().SetName("T.ADD");
    ZKIPC::Reply reply;
    EXPECT_EQ(office_.SendMsg(out.Msg(), &reply, nullptr), ZKIPC::Status::Ok);
    EXPECT_EQ(office_.sentBlock.size(), 34u);
    // Sending does not use up the block; the owner still holds it until the brace below.
    EXPECT_EQ(BlocksOutstanding(), 1);
  }
  EXPECT_EQ(BlocksOutstanding(), 0);
}

TEST_F(MarshalledMsgTest, GivesTheBlockBackWhenThePostOfficeThrows) {
  office_.throwOnSend = true;
  // The owner lives inside the statement, so unwinding destroys it before the count is read.
  EXPECT_THROW(
      {
        MarshalledMsg out(clerk_);
        ASSERT_TRUE(Fill(out));
        ZKIPC::Reply reply;
        office_.SendMsg(out.Msg(), &reply, nullptr);
      },
      OfficeError);
  EXPECT_EQ(BlocksOutstanding(), 0);
}

TEST_F(MarshalledMsgTest, ResetReleaseAndMoveHandTheBlockOnOnce) {
  MarshalledMsg out(clerk_);
  ASSERT_TRUE(Fill(out));
  // Reset frees the block but leaves the owner usable, as the next Fill shows.
  out.Reset();
  EXPECT_EQ(out.Msg().data, nullptr);
  EXPECT_EQ(BlocksOutstanding(), 0);

  ASSERT_TRUE(Fill(out));
  // Release gives up ownership without freeing: the count stays at 1 until the clerk destroys the
  // block by hand.
  void* block = out.Release();
  EXPECT_EQ(out.Msg().data, nullptr);
  EXPECT_EQ(BlocksOutstanding(), 1);
  clerk_.DestroyBlockMsgContents(block);

  {
    MarshalledMsg moved(clerk_);
    ASSERT_TRUE(Fill(out));
    const void* data = out.Msg().data;
    // The equal pointer shows that the block itself changes hands and is not copied. The emptied
    // source is what keeps it from being freed twice.
    moved = std::move(out);
    EXPECT_EQ(moved.Msg().data, data);
    EXPECT_EQ(out.Msg().data, nullptr);  // NOLINT(bugprone-use-after-move)
    MarshalledMsg constructed(std::move(moved));
    EXPECT_EQ(constructed.Msg().data, data);
    EXPECT_EQ(BlocksOutstanding(), 1);
  }
  // Reached while `out` is still in scope, so the block was freed by `constructed`, its last
  // owner.
  EXPECT_EQ(BlocksOutstanding(), 0);
}

TEST_F(MarshalledMsgTest, HoldsNothingWhenMarshallingFails) {
  {
    MarshalledMsg out(clerk_);
    FailAllocation(1);
    EXPECT_FALSE(Fill(out));
    EXPECT_EQ(out.Msg().data, nullptr);
  }
  EXPECT_EQ(BlocksOutstanding(), 0);
}

}  // namespace
}  // namespace QORV::Testing
