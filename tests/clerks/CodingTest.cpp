// The byte-level helpers: byte order on any host, range checks that hold
// at the ends of a 32-bit size, and the view that every reader reads a
// received block through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "clerks/BlockView.h"
#include "clerks/Coding.h"

namespace QORV::Wire {
namespace {

// Pins the byte order and bounds rules to literal bytes, so a result cannot depend on the host.
// The integer tests compare against written-out arrays, because a round trip alone would pass if
// encoding and decoding were wrong in the same way. The BlockView tests build a view from a
// pointer, a size and a minimum size, then read the outcome through report(). A view remembers its
// first fault, so the order of calls inside a test decides what the later ones return.
TEST(CodingTest, Fixed32IsLeastSignificantByteFirst) {
  const struct {
    std::uint32_t value;
    unsigned char bytes[4];
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {0x04030201u, {1, 2, 3, 4}},
      {0x80000000u, {0, 0, 0, 0x80}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    unsigned char out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EncodeFixed32(out + 1, c.value);
    EXPECT_EQ(out[0], 0xAA) << "nothing written before";
    EXPECT_EQ(out[5], 0xAA) << "nothing written after";
    EXPECT_EQ(std::memcmp(out + 1, c.bytes, 4), 0) << c.value;
    // Decodes the literal bytes rather than `out`, so a broken encoder cannot hide a broken
    // decoder.
    EXPECT_EQ(DecodeFixed32(c.bytes), c.value);
  }
}

TEST(CodingTest, Fixed64IsLeastSignificantByteFirst) {
  unsigned char out[10] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                           0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EncodeFixed64(out + 1, 0x0807060504030201u);
  const unsigned char expected[10] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
}

TEST(CodingTest, RangeInsideNeverWraps) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(RangeInside(10, 0, 10));
  EXPECT_TRUE(RangeInside(10, 10, 0));
  // Offset 10 with length 0 is the empty range at the end and is accepted; offset 11 is refused
  // even though nothing would be read there.
  EXPECT_FALSE(RangeInside(10, 11, 0));
  EXPECT_FALSE(RangeInside(10, 5, 6));
  // offset + length would wrap to a small number in either width.
  EXPECT_FALSE(RangeInside(10, 8, kMax - 3));
  // With a 32-bit size, 0xFFFFFFF8 + 16 wraps to 8, which a plain sum compared with 10 would
  // accept.
  EXPECT_FALSE(RangeInside(10, 0xFFFFFFF8u, 16));
  EXPECT_TRUE(RangeInside(kMax, kMax - 1, 1));
}

TEST(BlockViewTest, RefusesShortAndMissingBlocksAtOnce) {
  const unsigned char bytes[8] = {};
  EXPECT_EQ(BlockView(bytes, 7, 8).report().fault, Fault::TooShort);
  EXPECT_EQ(BlockView(bytes, 7, 8).report().offset, 7u);
  // With size 0 the shortage is reported before the null pointer; NoData needs a size that would
  // have been enough.
  EXPECT_EQ(BlockView(nullptr, 0, 8).report().fault, Fault::TooShort);
  EXPECT_EQ(BlockView(nullptr, 8, 8).report().fault, Fault::NoData);
  EXPECT_TRUE(BlockView(bytes, 8, 8).ok());
}

TEST(BlockViewTest, KeepsTheFirstFaultAndAnswersNothingAfterIt) {
  // An offset field naming byte 200, then "ab" with no terminator.
  const unsigned char bytes[8] = {200, 0, 0, 0, 'a', 'b', 'c', 'd'};
  BlockView view(bytes, sizeof bytes, 4);
  EXPECT_EQ(view.Fixed32(0), 200u);
  // Fixed32 returned 200 unjudged, but OffsetAt also checks the value against the 8 bytes. The
  // fault is placed at the field, 0, not at 200.
  EXPECT_EQ(view.OffsetAt(0), 0u);
  ASSERT_FALSE(view.ok());
  // Would fail by itself, since 0 + 100 is past 8, so it shows that a later fault does not replace
  // the first.
  view.RequireRange(0, 100, Fault::PayloadPastEnd, 1);
  EXPECT_EQ(view.TerminatorOf(4, Fault::Text1NotTerminated), 0u);
  view.RequireTerminated(4, Fault::Text2NotTerminated);
  EXPECT_EQ(view.report().fault, Fault::OffsetPastEnd);
  EXPECT_EQ(view.report().offset, 0u) << "where the first check failed";
  EXPECT_EQ(view.Fixed32(0), 0u);
  EXPECT_EQ(view.Byte(4), 0u);
  EXPECT_EQ(view.At(4), nullptr);
}

TEST(BlockViewTest, FindsTerminatorsInsideTheBlockOnly) {
  const unsigned char bytes[8] = {0, 0, 0, 0, 'a', 0, 'b', 'c'};
  BlockView view(bytes, sizeof bytes, 4);
  EXPECT_EQ(view.TerminatorOf(4, Fault::Text1NotTerminated), 5u);
  view.RequireTerminated(5, Fault::Text2NotTerminated);
  EXPECT_TRUE(view.ok()) << "an empty string at the terminator";
  // Bytes 6 and 7 are 'b' and 'c', so the search runs out at 8. The report gives the start of the
  // string, 6.
  view.RequireTerminated(6, Fault::Text2NotTerminated);
  EXPECT_EQ(view.report().fault, Fault::Text2NotTerminated);
  EXPECT_EQ(view.report().offset, 6u);

  // A string that would start past the end, searched for or not.
  BlockView atEnd(bytes, sizeof bytes, 4);
  atEnd.RequireTerminated(sizeof bytes, Fault::Text2NotTerminated);
  EXPECT_EQ(atEnd.report().offset, sizeof bytes);
  BlockView pastEnd(bytes, sizeof bytes, 4);
  EXPECT_EQ(pastEnd.TerminatorOf(sizeof bytes, Fault::Text1NotTerminated), 0u);
  EXPECT_EQ(pastEnd.report().fault, Fault::Text1NotTerminated);
  EXPECT_EQ(pastEnd.report().offset, sizeof bytes);
}

}  // namespace
}  // namespace QORV::Wire
