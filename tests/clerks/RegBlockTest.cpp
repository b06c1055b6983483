// The registration block: golden bytes, the size rule, hostile blocks and
// round trips, through MailClerk's marshalling operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clerks/RegBlock.h"
#include "platform/Platform.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Bytes.h"
#include "support/Clerks.h"
#include "support/CodePageScope.h"
#include "support/Records.h"

namespace QORV::Testing {
namespace {

QORVSymSrcRegData Record(const char* text1, const char* text2,
                         std::uint32_t v1 = 1, std::uint32_t v2 = 2,
                         std::uint32_t v3 = 3) {
  return MakeRegRecord(v1, v2, text1, text2, v3);
}

const Bytes kSlack(7, 0);

const Bytes kExampleBlock = ExampleRegBlock();

// A record that a refused read must leave alone.
QORVSymSrcRegData Sentinel() {
  return Record("untouched", "untouched", 0xA5A5A5A5, 0x5A5A5A5A, 0xC3C3C3C3);
}

class RegBlockTest : public testing::Test {
 protected:
  // The clerk's destructor may throw; this fixture's does not.
  ~RegBlockTest() noexcept override {}
  void SetUp() override { ResetAllocations(); }
  void TearDown() override {
    if (sent_.data != nullptr) Platform::ReleaseBlock(sent_.data);
    EXPECT_EQ(BlocksOutstanding(), 0);
  }

  // Marshals `record`; the block is released at the end of the test.
  Bytes Write(const QORVSymSrcRegData& record) {
    if (sent_.data != nullptr) Platform::ReleaseBlock(sent_.data);
    sent_ = ZKIPC::BlockMsg();
    EXPECT_TRUE(clerk_.MarshallSymSrcRegMsg(record, sent_));
    return BlockBytes(sent_);
  }

  ZKIPC::PostOffice office_{PostOfficeRole::Sender};
  PlainClerk clerk_{&office_};
  ZKIPC::BlockMsg sent_;
  CodePageScope codePage_{1252};
};

TEST_F(RegBlockTest, WritesTheExampleByteForByte) {
  EXPECT_EQ(Write(ExampleRegRecord()), kExampleBlock);
  EXPECT_EQ(sent_.size, 34u);
  EXPECT_EQ(sent_.name[0], '\0') << "the caller names the message";
}

TEST_F(RegBlockTest, EmptyAndNullStringsGiveTheSmallestBlock) {
  const Bytes expected =
      Le32(1) + Le32(2) + Le32(20) + Le32(21) + Le32(3) + Bytes{0, 0} + kSlack;
  EXPECT_EQ(Write(Record("", "")), expected);
  EXPECT_EQ(Write(Record(nullptr, nullptr)), expected);

  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(sent_, read));
  EXPECT_EQ(OffsetIn(sent_, read.text1), 20);
  EXPECT_EQ(OffsetIn(sent_, read.text2), 21);
  EXPECT_STREQ(read.text1, "");
  EXPECT_STREQ(read.text2, "");
}

TEST_F(RegBlockTest, ReadsTheExampleInPlace) {
  Bytes block = kExampleBlock;
  ZKIPC::BlockMsg msg = MessageOver(block);
  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(read.value1, 1u);
  EXPECT_EQ(read.value2, 2u);
  EXPECT_EQ(read.value3, 3u);
  EXPECT_EQ(OffsetIn(msg, read.text1), 20);
  EXPECT_EQ(OffsetIn(msg, read.text2), 23);
  EXPECT_STREQ(read.text1, "ab");
  EXPECT_STREQ(read.text2, "xyz");

  // The record holds no copies: it shows what the block holds now.
  block[21] = 'B';
  block[24] = 'Y';
  EXPECT_STREQ(read.text1, "aB");
  EXPECT_STREQ(read.text2, "xYz");
}

TEST_F(RegBlockTest, ReadsABlockWhoseSlackHoldsAnything) {
  // Other writers leave the slack as their allocator gave it.
  Bytes block = kExampleBlock;
  std::fill(block.end() - 7, block.end(), 0xEE);
  ZKIPC::BlockMsg msg = MessageOver(block);
  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_STREQ(read.text1, "ab");
  EXPECT_STREQ(read.text2, "xyz");
}

TEST_F(RegBlockTest, RefusesBlocksShorterThanTheFixedPart) {
  // 20 bytes of image and the first 8 behind it.
  Bytes block = Le32(1) + Le32(2) + Le32(20) + Le32(21) + Le32(3) +
                Bytes{0, 0, 0, 0, 0, 0, 0, 0};
  ZKIPC::BlockMsg msg = MessageOver(block);
  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));  // 28 bytes
  msg.size = 27;
  read = Sentinel();
  EXPECT_FALSE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(read, Sentinel());
}

TEST_F(RegBlockTest, FindsText2AfterText1AndNotByItsOffset) {
  Bytes block = kExampleBlock;
  ZKIPC::BlockMsg msg = MessageOver(block);
  QORVSymSrcRegData read = Sentinel();

  block[12] = 99;  // text2 offset: never read
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(OffsetIn(msg, read.text2), 23);

  block[8] = 21;  // text1 offset: used as stored, so text1 is "b"
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(OffsetIn(msg, read.text1), 21);
  EXPECT_STREQ(read.text1, "b");
  EXPECT_EQ(OffsetIn(msg, read.text2), 23);

  block[8] = 23;  // text1 is "xyz"; text2 is the zeroed slack after it
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_STREQ(read.text1, "xyz");
  EXPECT_EQ(OffsetIn(msg, read.text2), 27);
}

// Blocks that would lead a trusting reader outside them.
struct HostileBlock {
  const char* name;
  Bytes block;
  Wire::Fault fault;
};

Bytes Filled(std::size_t size, unsigned char byte) { return Bytes(size, byte); }

const HostileBlock kHostileBlocks[] = {
    {"Text1OffsetAtTheEnd", WithFixed32(kExampleBlock, 8, 34),
     Wire::Fault::OffsetPastEnd},
    {"Text1OffsetPastTheEnd", WithFixed32(kExampleBlock, 8, 1000),
     Wire::Fault::OffsetPastEnd},
    {"Text1OffsetThatWraps", WithFixed32(kExampleBlock, 8, 0xFFFFFFFFu),
     Wire::Fault::OffsetPastEnd},
    {"NoTerminatorAnywhere", WithFixed32(Filled(40, 'x'), 8, 20),
     Wire::Fault::Text1NotTerminated},
    {"Text1OnTheLastByteUnterminated", WithFixed32(Filled(40, 'x'), 8, 39),
     Wire::Fault::Text1NotTerminated},
    {"Text1EndsOnTheLastByte", WithFixed32(Filled(39, 'x') + Bytes{0}, 8, 20),
     Wire::Fault::Text2NotTerminated},
    {"Text2RunsToTheEnd",
     WithFixed32(Filled(20, 0) + Text("ab") + Bytes{0} + Filled(10, 'y'), 8,
                 20),
     Wire::Fault::Text2NotTerminated},
};

class RegBlockHostileTest : public RegBlockTest,
                            public testing::WithParamInterface<HostileBlock> {
 protected:
  ~RegBlockHostileTest() noexcept override {}
};

TEST_P(RegBlockHostileTest, IsRefusedWithTheRecordUntouched) {
  Bytes block = GetParam().block;
  ZKIPC::BlockMsg msg = MessageOver(block);
  QORVSymSrcRegData read = Sentinel();
  EXPECT_FALSE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(read, Sentinel());
  const Wire::FaultReport report =
      Wire::ReadRegBlock(block.data(), block.size(), read);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.fault, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Faults, RegBlockHostileTest,
                         testing::ValuesIn(kHostileBlocks), [](const auto& p) {
                           return std::string(p.param.name);
                         });

TEST_F(RegBlockTest, EveryPrefixIsRefusedOrReadInsideIt) {
  const Bytes full = Write(Record("symbol", "source table"));
  for (std::size_t length = 0; length <= full.size(); ++length) {
    ExactPrefix prefix(full, length);
    const ZKIPC::BlockMsg& msg = prefix.msg;
    QORVSymSrcRegData read = Sentinel();
    if (clerk_.UnmarshallSymSrcRegMsg(msg, read)) {
      const std::ptrdiff_t end1 =
          OffsetIn(msg, read.text1) +
          static_cast<std::ptrdiff_t>(std::strlen(read.text1));
      const std::ptrdiff_t end2 =
          OffsetIn(msg, read.text2) +
          static_cast<std::ptrdiff_t>(std::strlen(read.text2));
      EXPECT_LT(end1, static_cast<std::ptrdiff_t>(length));
      EXPECT_LT(end2, static_cast<std::ptrdiff_t>(length));
    } else {
      EXPECT_EQ(read, Sentinel()) << "prefix of " << length;
    }
  }
}

TEST_F(RegBlockTest, RefusesAMessageWithASizeButNoBytes) {
  ZKIPC::BlockMsg msg;
  msg.size = 64;
  QORVSymSrcRegData read = Sentinel();
  EXPECT_FALSE(clerk_.UnmarshallSymSrcRegMsg(msg, read));
  EXPECT_EQ(read, Sentinel());
}

// Shift_JIS: 82 A0 is one character; 81 alone at the end is a lead byte
// without its trail byte.
TEST_F(RegBlockTest, MeasuresDoubleByteCharactersWhole) {
  CodePageScope sjis(932);
  const Bytes block = Write(Record("\x82\xA0", "\x82\xA2"));
  EXPECT_EQ(block.size(), 27u + 3 + 3);
  EXPECT_EQ(block[12], 23) << "text2 follows the whole character";

  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(sent_, read));
  EXPECT_STREQ(read.text1, "\x82\xA0");
  EXPECT_STREQ(read.text2, "\x82\xA2");
}

TEST_F(RegBlockTest, Text2EndingInALoneLeadByteTakesTheFirstSlackByte) {
  CodePageScope sjis(932);
  const Bytes block = Write(Record("ab", "x\x81"));
  // One byte less than all its bytes: 27 + 3 + 2.
  ASSERT_EQ(block.size(), 32u);
  EXPECT_EQ(Bytes(block.begin() + 23, block.end()),
            (Bytes{'x', 0x81, 0, 0, 0, 0, 0, 0, 0}));
  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(sent_, read));
  EXPECT_STREQ(read.text2, "x\x81");
}

TEST_F(RegBlockTest, Text1EndingInALoneLeadByteStillRoundTrips) {
  CodePageScope sjis(932);
  const Bytes block = Write(Record("a\x81", "xyz"));
  // text1 keeps all its bytes and its terminator, directly before text2.
  EXPECT_EQ(block.size(), 27u + 3 + 4);
  EXPECT_EQ(block[12], 23);
  EXPECT_EQ(block[22], 0);
  QORVSymSrcRegData read = Sentinel();
  ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(sent_, read));
  EXPECT_STREQ(read.text1, "a\x81");
  EXPECT_STREQ(read.text2, "xyz");
}

// The size rule on its own, in code pages with and without lead bytes.
TEST(MeasureTextTest, FollowsTheSizeRule) {
  struct Case {
    unsigned int codePage;
    const char* text;
    std::size_t size;
  };
  const Case cases[] = {
      {1252, nullptr, 1},
      {1252, "", 1},
      {1252, "abc", 4},
      {1252, "a\x81", 3},        // no lead bytes in 1252
      {932, "\x82\xA0", 3},      // one double-byte character
      {932, "a\x81", 2},         // lone lead byte at the end
      {932, "\x81\x81\x81", 3},  // a pair, then a lone lead byte
      {932, "\x81\x81", 3},      // a pair whose trail is in lead range
      {932, "\x88\x9F\x81", 3},  // trail byte in lead range, then lone lead
      {932, "\x41\x88\x9F", 4},
      {932, "\xA0\x81", 2},  // 0xA0 is no lead byte
                             // in 932
      {936, "\xA0\x81", 3},  // ... but is in 936
      {949, "\xB0\xA1\xB0", 3},
      {950, "\xA4\x40", 3},
  };
  for (const Case& c : cases) {
    CodePageScope scope(c.codePage);
    EXPECT_EQ(Wire::MeasureText(c.text), c.size)
        << "code page " << c.codePage << ", text "
        << (c.text == nullptr ? "null"
                              : testing::PrintToString(std::string(c.text)));
  }
}

TEST(RegBlockSizeTest, RefusesBlocksThatDoNotFit32Bits) {
  std::uint64_t size = 0;
  ASSERT_TRUE(Wire::RegBlockSize(1, 1, size));
  EXPECT_EQ(size, 29u);
  ASSERT_TRUE(Wire::RegBlockSize(0xFFFFFFFFu - 27 - 1, 1, size));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  EXPECT_FALSE(Wire::RegBlockSize(0xFFFFFFFFu - 27, 1, size));
  EXPECT_FALSE(Wire::RegBlockSize(1, 0xFFFFFFFFu, size));
  EXPECT_FALSE(Wire::RegBlockSize(0xFFFFFFFFu, 0xFFFFFFFFu, size));
  // Only a 64-bit caller can hold a string this long; the sizes travel as
  // 64-bit values on every target.
  EXPECT_FALSE(Wire::RegBlockSize(std::uint64_t{1} << 32, 1, size));
  EXPECT_FALSE(Wire::RegBlockSize(1, std::uint64_t{1} << 32, size));
  EXPECT_EQ(size, 0xFFFFFFFFu) << "no size is given for a refused block";
}

TEST_F(RegBlockTest, RoundTripsEveryField) {
  const std::string longText(5000, 'q');
  struct Case {
    unsigned int codePage;
    QORVSymSrcRegData record;
    const char* text1;  // what comes back
    const char* text2;
  };
  const Case cases[] = {
      {1252, Record("ab", "xyz"), "ab", "xyz"},
      {1252, Record(nullptr, "only two", 0, 0, 0), "", "only two"},
      {1252, Record("only one", nullptr, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu),
       "only one", ""},
      {1252, Record(longText.c_str(), "\xE9t\xE9", 7, 8, 9), longText.c_str(),
       "\xE9t\xE9"},
      {932, Record("\x93\xFA\x96\x7B", "\x8C\xEA", 1, 2, 3), "\x93\xFA\x96\x7B",
       "\x8C\xEA"},
      {932, Record("\x81", "\x81"), "\x81", "\x81"},
  };
  for (const Case& c : cases) {
    CodePageScope scope(c.codePage);
    Write(c.record);
    QORVSymSrcRegData read = Sentinel();
    ASSERT_TRUE(clerk_.UnmarshallSymSrcRegMsg(sent_, read));
    EXPECT_EQ(read.value1, c.record.value1);
    EXPECT_EQ(read.value2, c.record.value2);
    EXPECT_EQ(read.value3, c.record.value3);
    EXPECT_STREQ(read.text1, c.text1);
    EXPECT_STREQ(read.text2, c.text2);
  }
}

TEST_F(RegBlockTest, FailedAllocationLeavesTheSizeAndNoBlock) {
  int marker = 0;
  ZKIPC::BlockMsg msg;
  msg.data = &marker;
  FailAllocation(1);
  EXPECT_FALSE(clerk_.MarshallSymSrcRegMsg(Record("ab", "xyz"), msg));
  EXPECT_EQ(msg.size, 34u);
  EXPECT_EQ(msg.data, &marker);
}

}  // namespace
}  // namespace QORV::Testing
