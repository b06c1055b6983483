// Add-data messages: golden bytes, the SS_ID filter, carried bytes,
// hostile blocks and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "clerks/AddDataBlock.h"
#include "support/AllocationControl.h"
#include "support/Blocks.h"
#include "support/Bytes.h"
#include "support/Clerks.h"
#include "support/Records.h"

namespace QORV::Testing {
namespace {

// ssId 7, length 3, "abc".
const Bytes kExampleBlock = ExampleAddBlock();

const char kUntouched[] = "untouched";

// Holds values that the tests' blocks do not carry, so a read that stores even one field shows up
// when compared with a fresh Sentinel(). `data` takes the address of one shared array, so it is
// the same in every call.
QORVAddData Sentinel() {
  QORVAddData record = ExampleAddRecord(0xAA, "");
  record.length = 0x5A5A5A5A;
  record.data = kUntouched;
  return record;
}

// Fixture with one sending clerk and at most one live block, `sent_`. Allocation counts restart
// before each test, and TearDown releases `sent_` before it expects none outstanding, so a test
// that marshals into a message of its own must release that block itself.
class AddDataTest : public testing::Test {
 protected:
  ~AddDataTest() noexcept override {}
  void SetUp() override { ResetAllocations(); }
  void TearDown() override {
    sender_.DestroyBlockMsgContents(sent_.data);
    EXPECT_EQ(BlocksOutstanding(), 0);
  }

  // Marshals `record` into `sent_` and returns the block's bytes. The previous block is released
  // first, so loops can call this repeatedly without upsetting TearDown's count, but pointers read
  // out of the earlier block dangle from then on. On the first call there is no block yet, which
  // relies on releasing null being harmless.
  Bytes Write(const QORVAddData& record) {
    sender_.DestroyBlockMsgContents(sent_.data);
    sent_ = ZKIPC::BlockMsg();
    EXPECT_TRUE(sender_.MarshallAddDataMsg(record, sent_));
    return BlockBytes(sent_);
  }

  // The offices stand before the clerk because `sender_` is given the address of `senderOffice_`:
  // members are built in declaration order and destroyed in reverse.
  ZKIPC::PostOffice senderOffice_{PostOfficeRole::Sender};
  ZKIPC::PostOffice receiverOffice_{PostOfficeRole::Master};
  TestClerk sender_{&senderOffice_, 7, nullptr};
  ZKIPC::BlockMsg sent_;
};

TEST_F(AddDataTest, WritesTheExampleByteForByte) {
  const std::string payload = "abc";
  QORVAddData record = ExampleAddRecord(7, payload);
  EXPECT_EQ(Write(record), kExampleBlock);
  EXPECT_EQ(sent_.size, 34u);
  EXPECT_EQ(sent_.name[0], '\0') << "the application names the message";
}

// The writer copies short payloads by fixed-size moves that overlap, one
// way per range of lengths, and writes the slack over the byte before it:
// every length up to past the last inline range, into a block of stale
// bytes (every byte must be written) and through the clerk (under ASan,
// nothing written past the block).
TEST_F(AddDataTest, WritesEveryShortPayloadLengthByteForByte) {
  for (std::size_t length = 0; length <= Wire::kInlineCopyMax + 8; ++length) {
    std::string payload(length, '\0');
    // Neighbouring bytes differ, so a fixed-size move that lands one byte off changes the result.
    for (std::size_t i = 0; i < length; ++i)
      payload[i] = static_cast<char>(0x80 + i);
    const QORVAddData record = ExampleAddRecord(7, payload);
    // The layout in order: source identifier (8 bytes), length, payload offset 24, eight carried
    // bytes, payload, seven zero slack bytes. That is 31 bytes plus the payload, so "abc" makes
    // 34.
    const Bytes expected =
        Bytes{7, 0, 0, 0, 0, 0, 0, 0} +
        Le32(static_cast<std::uint32_t>(length)) + Le32(24) +
        Bytes{0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xF1, 0xF2, 0xF3} + Text(payload) +
        Bytes(7, 0);

    Bytes stale(Wire::AddDataBlockSize(record.length), 0xA5);
    Wire::WriteAddDataBlock(record, stale.data());
    EXPECT_EQ(stale, expected) << "written in place, length " << length;
    EXPECT_EQ(Write(record), expected) << "marshalled, length " << length;
  }
}

TEST_F(AddDataTest, EmptyPayloadGivesA31ByteBlockThatNoReaderAccepts) {
  QORVAddData record = ExampleAddRecord(7, "");
  record.data = nullptr;
  const Bytes block = Write(record);
  EXPECT_EQ(block.size(), 31u);
  EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 16), Le32(0) + Le32(24));
  // Clerk 0 takes any SS_ID, 7 matches the record and 9 does not. The record stays untouched even
  // for 9, so the size is refused before the filter runs: a refusal by the filter would have
  // filled the fields.
  for (int id : {0, 7, 9}) {
    const TestClerk receiver(&receiverOffice_, static_cast<unsigned char>(id),
                             nullptr);
    QORVAddData read = Sentinel();
    EXPECT_FALSE(receiver.UnmarshallAddDataMsg(sent_, read));
    EXPECT_EQ(read, Sentinel());
  }
}

// A default record over storage that held other bytes: every carried byte
// is zero, so a record filled only in part sends none of what the storage
// held before.
TEST_F(AddDataTest, DefaultRecordPutsOnlyZerosOnTheWire) {
  alignas(QORVAddData) unsigned char storage[sizeof(QORVAddData)];
  std::memset(storage, 0xA5, sizeof storage);
  // No parentheses or braces after the type: they could zero the storage first and hide a member
  // that the record's own initialisation leaves out.
  const QORVAddData* record = new (storage) QORVAddData;
  // The offset 24 is the one value that is not zero, and it comes from the writer, not from the
  // record. The last 15 zeros are the eight carried bytes and the seven slack bytes.
  EXPECT_EQ(Write(*record), Bytes(8, 0) + Le32(0) + Le32(24) + Bytes(15, 0));
}

// The records take the forms that code written against them uses: an SS_ID
// assigned to a source identifier, the strings as `char*` (also those that
// point into a received block).
static_assert(std::is_convertible<unsigned char, SourceId>::value,
              "an SS_ID converts to a SourceId");
static_assert(
    std::is_same<decltype(QORVSymSrcRegData::text1), char*>::value &&
        std::is_same<decltype(QORVSymSrcRegData::text2), char*>::value,
    "the record's strings are char*");

TEST_F(AddDataTest, RecordsTakeTheFormsOfTheirDeclaration) {
  QORVAddData add;
  add.sourceId = 7;
  EXPECT_EQ(add.sourceId.ssId, 7);
  EXPECT_EQ(Bytes(add.sourceId.extension, add.sourceId.extension + 7),
            Bytes(7, 0));

  char name[] = "ab";
  char description[] = "xyz";
  const QORVSymSrcRegData sent{1, 2, name, description, 3};
  ZKIPC::BlockMsg msg;
  ASSERT_TRUE(sender_.MarshallSymSrcRegMsg(sent, msg));
  const TestClerk receiver(&receiverOffice_, 0, nullptr);
  QORVSymSrcRegData read{};
  ASSERT_TRUE(receiver.UnmarshallSymSrcRegMsg(msg, read));
  char* text1 = read.text1;
  // The string lies inside the received block, so it has to be checked before the block is
  // released below.
  EXPECT_STREQ(text1, "ab");
  EXPECT_EQ(OffsetIn(msg, text1), 20);
  sender_.DestroyBlockMsgContents(msg.data);
}

TEST_F(AddDataTest, OneBytePayloadGivesTheSmallestReadableBlock) {
  // 24 bytes before the payload, 1 of payload and 7 of slack make 32; one byte less is the empty
  // payload's block, which is refused.
  Write(ExampleAddRecord(7, "z"));
  ASSERT_EQ(sent_.size, 32u);
  const TestClerk receiver(&receiverOffice_, 7, nullptr);
  QORVAddData read = Sentinel();
  ASSERT_TRUE(receiver.UnmarshallAddDataMsg(sent_, read));
  EXPECT_EQ(read.length, 1u);
  EXPECT_EQ(OffsetIn(sent_, read.data), 24);
}

// The filter by the clerk's SS_ID and the record's.
struct FilterCase {
  unsigned char clerk;
  unsigned char record;
  bool accepted;
};

class AddDataFilterTest : public AddDataTest,
                          public testing::WithParamInterface<FilterCase> {
 protected:
  ~AddDataFilterTest() noexcept override {}
};

// Only byte 0, the SS_ID, varies; the block is otherwise well formed, so the filter alone decides
// the result. A refusal here still fills the record and leaves `data` null, unlike a malformed
// block, which leaves the record as it was.
TEST_P(AddDataFilterTest, AcceptsMatchingOrInvalidSsIds) {
  Bytes block = kExampleBlock;
  block[0] = GetParam().record;
  ZKIPC::BlockMsg msg = MessageOver(block);
  const TestClerk receiver(&receiverOffice_, GetParam().clerk, nullptr);
  QORVAddData read = Sentinel();
  EXPECT_EQ(receiver.UnmarshallAddDataMsg(msg, read), GetParam().accepted);
  // Accepted or refused by the filter, the record holds the block's fields.
  EXPECT_EQ(read.sourceId.ssId, GetParam().record);
  EXPECT_EQ(read.length, 3u);
  EXPECT_EQ(read.extra0, 0xE0);
  EXPECT_EQ(read.tail[2], 0xF3);
  if (GetParam().accepted) {
    EXPECT_EQ(OffsetIn(msg, read.data), 24);
    EXPECT_EQ(std::string(static_cast<const char*>(read.data), 3), "abc");
  } else {
    EXPECT_EQ(read.data, nullptr);
  }
}

// A block passes when the clerk's SS_ID is 0, the record's is 0, or the two are equal. Clerk 5
// with record 0 therefore passes, while clerk 6 with record 7 does not.
INSTANTIATE_TEST_SUITE_P(
    Filter, AddDataFilterTest,
    testing::Values(FilterCase{0, 7, true}, FilterCase{0, 0, true},
                    FilterCase{7, 7, true}, FilterCase{5, 0, true},
                    FilterCase{6, 7, false}, FilterCase{255, 1, false}),
    [](const auto& p) {
      return "Clerk" + std::to_string(p.param.clerk) + "Record" +
             std::to_string(p.param.record);
    });

TEST_F(AddDataTest, OnlyTheFirstByteOfTheSourceIdIsFiltered) {
  const TestClerk receiver(&receiverOffice_, 7, nullptr);
  for (int fill : {0x00, 0x11, 0xFF}) {
    QORVAddData record = ExampleAddRecord(7, "abc");
    std::memset(record.sourceId.extension, fill,
                sizeof record.sourceId.extension);
    Write(record);
    QORVAddData read = Sentinel();
    ASSERT_TRUE(receiver.UnmarshallAddDataMsg(sent_, read));
    EXPECT_EQ(
        std::memcmp(read.sourceId.extension, record.sourceId.extension, 7), 0);
  }
}

TEST_F(AddDataTest, ReadsThePayloadAtTheStoredOffset) {
  Bytes block = kExampleBlock;
  block[12] = 25;  // "bc" and the first slack byte
  ZKIPC::BlockMsg msg = MessageOver(block);
  const TestClerk receiver(&receiverOffice_, 0, nullptr);
  QORVAddData read = Sentinel();
  // The payload now covers bytes 25 to 27 of 34, still inside the block, so the reader has to
  // follow the stored offset and not assume 24.
  ASSERT_TRUE(receiver.UnmarshallAddDataMsg(msg, read));
  EXPECT_EQ(OffsetIn(msg, read.data), 25);
}

// The two header fields and the block size to forge. `name` becomes part of the test's name, so it
// may hold only letters and digits and must be unique in the suite.
struct HostileBlock {
  const char* name;
  std::uint32_t length;
  std::uint32_t payloadOffset;
  std::size_t size;
};

class AddDataHostileTest : public AddDataTest,
                           public testing::WithParamInterface<HostileBlock> {
 protected:
  ~AddDataHostileTest() noexcept override {}
};

// The receiver's SS_ID is 0, which passes any record, so a refusal can come only from the checks
// on the size, length and offset.
TEST_P(AddDataHostileTest, IsRefusedWithTheRecordUntouched) {
  Bytes block = kExampleBlock;
  block.resize(GetParam().size, 0);
  Wire::EncodeFixed32(block.data() + 8, GetParam().length);
  Wire::EncodeFixed32(block.data() + 12, GetParam().payloadOffset);
  ZKIPC::BlockMsg msg = MessageOver(block);
  const TestClerk receiver(&receiverOffice_, 0, nullptr);
  QORVAddData read = Sentinel();
  EXPECT_FALSE(receiver.UnmarshallAddDataMsg(msg, read));
  EXPECT_EQ(read, Sentinel());
}

// The first two cases end at byte 35 of 34. The next two add up to 0x100000008, which a 32-bit sum
// would cut to 8 and so let through. In the last, 24 + 3 = 27 lies within the 31 bytes, so only
// the minimum size of 32 refuses it.
INSTANTIATE_TEST_SUITE_P(
    Faults, AddDataHostileTest,
    testing::Values(HostileBlock{"LengthPastTheEnd", 11, 24, 34},
                    HostileBlock{"OffsetPastTheEnd", 1, 34, 34},
                    HostileBlock{"OffsetPlusLengthWraps", 0xFFFFFFF0u, 24, 34},
                    HostileBlock{"OffsetThatWraps", 16, 0xFFFFFFF8u, 34},
                    HostileBlock{"ShorterThanTheFixedPart", 3, 24, 31}),
    [](const auto& p) { return std::string(p.param.name); });

// Cuts the 71-byte block at every length, 0 and the full size included. The test leaves open which
// prefixes are accepted; it requires that an accepted payload ends within the prefix and that a
// refusal changes nothing.
TEST_F(AddDataTest, EveryPrefixIsRefusedOrReadInsideIt) {
  const std::string payload(40, 'p');
  const Bytes full = Write(ExampleAddRecord(7, payload));
  const TestClerk receiver(&receiverOffice_, 7, nullptr);
  for (std::size_t length = 0; length <= full.size(); ++length) {
    ExactPrefix prefix(full, length);
    const ZKIPC::BlockMsg& msg = prefix.msg;
    QORVAddData read = Sentinel();
    if (receiver.UnmarshallAddDataMsg(msg, read)) {
      EXPECT_LE(
          OffsetIn(msg, read.data) + static_cast<std::ptrdiff_t>(read.length),
          static_cast<std::ptrdiff_t>(length));
    } else {
      EXPECT_EQ(read, Sentinel()) << "prefix of " << length;
    }
  }
}

TEST_F(AddDataTest, RoundTripsEveryField) {
  const TestClerk receiver(&receiverOffice_, 7, nullptr);
  // The zero bytes show that the payload is not handled as a C string, and 70000 does not fit 16
  // bits: a length cut to 16 bits would come back as 4464.
  for (const std::string& payload :
       {std::string("x"), std::string("abc"), std::string(4096, '\0'),
        std::string(70000, 'q')}) {
    QORVAddData record = ExampleAddRecord(7, payload);
    for (unsigned char i = 0; i < 7; ++i)
      record.sourceId.extension[i] = static_cast<unsigned char>(0x10 + i);
    Write(record);
    QORVAddData read;
    ASSERT_TRUE(receiver.UnmarshallAddDataMsg(sent_, read));
    // Every field should come back equal except `data`, which points at offset 24 of the received
    // block and not at the sender's payload. The bytes behind it are compared separately below.
    const QORVAddData expected = [&] {
      QORVAddData e = record;
      e.data = static_cast<const unsigned char*>(sent_.data) + 24;
      return e;
    }();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(std::memcmp(read.data, payload.data(), payload.size()), 0);
  }
}

TEST_F(AddDataTest, DetachedClerkRefusesBoth) {
  TestClerk detached(nullptr, 7, nullptr);
  int marker = 0;
  ZKIPC::BlockMsg msg;
  // The address of a local, never to be released: it only shows whether the clerk replaced the
  // pointer.
  msg.data = &marker;
  msg.size = 3;
  EXPECT_FALSE(detached.MarshallAddDataMsg(ExampleAddRecord(7, "abc"), msg));
  EXPECT_EQ(msg.data, &marker);
  EXPECT_EQ(msg.size, 3u);
  EXPECT_EQ(AllocationsAsked(), 0);

  // Record and clerk both carry SS_ID 7 and the block is well formed, so the missing office is the
  // only ground for refusal.
  Bytes block = kExampleBlock;
  ZKIPC::BlockMsg good = MessageOver(block);
  QORVAddData read = Sentinel();
  EXPECT_FALSE(detached.UnmarshallAddDataMsg(good, read));
  EXPECT_EQ(read, Sentinel());
}

// The size, 31 + 3, is stored before the allocation is tried, while `data` is stored only on
// success. After a failure the message therefore pairs a new size with its old pointer, and
// callers must go by the return value.
TEST_F(AddDataTest, FailedAllocationLeavesTheSizeAndNoBlock) {
  int marker = 0;
  ZKIPC::BlockMsg msg;
  msg.data = &marker;
  FailAllocation(1);
  EXPECT_FALSE(sender_.MarshallAddDataMsg(ExampleAddRecord(7, "abc"), msg));
  EXPECT_EQ(msg.size, 34u);
  EXPECT_EQ(msg.data, &marker);
}

// Both records are refused before anything is allocated or stored, so here the old size stays too,
// unlike after a failed allocation.
TEST_F(AddDataTest, RefusesARecordWhosePayloadCannotBeWritten) {
  // 4294967265 + 31 is exactly 2^32, which would wrap to a block size of 0; one byte less gives
  // 0xFFFFFFFF, the largest size. A null pointer is refused only together with a length that is
  // not 0, since an empty payload may have one.
  const struct {
    const char* name;
    std::uint32_t length;
  } kCases[] = {
      {"a block that would not fit 32 bits", 4294967265u},  // one too many
      {"bytes at a null pointer", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QORVAddData record = ExampleAddRecord(7, "");  // `data` null; never read
    record.length = c.length;
    int marker = 0;
    ZKIPC::BlockMsg msg;
    msg.data = &marker;
    msg.size = 5;
    EXPECT_FALSE(sender_.MarshallAddDataMsg(record, msg));
    EXPECT_EQ(msg.size, 5u);
    EXPECT_EQ(msg.data, &marker);
    EXPECT_EQ(AllocationsAsked(), 0);
  }
  EXPECT_EQ(Wire::AddDataBlockSize(Wire::kMaxAddDataLength), 0xFFFFFFFFu);
}

// 64 bytes would be enough for a header and a payload, so the reader must test the pointer itself
// before it reads any field.
TEST_F(AddDataTest, RefusesAMessageWithASizeButNoBytes) {
  ZKIPC::BlockMsg msg;
  msg.size = 64;
  const TestClerk receiver(&receiverOffice_, 0, nullptr);
  QORVAddData read = Sentinel();
  EXPECT_FALSE(receiver.UnmarshallAddDataMsg(msg, read));
  EXPECT_EQ(read, Sentinel());
}

TEST_F(AddDataTest, ReleasingNullDoesNothing) {
  sender_.DestroyBlockMsgContents(nullptr);
  EXPECT_EQ(BlocksOutstanding(), 0);
}

}  // namespace
}  // namespace QORV::Testing
