// The byte-level helpers: byte order on any host, and range checks that
// hold at the ends of a 32-bit size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "clerks/Coding.h"

namespace QORV::Wire {
namespace {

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
    EXPECT_EQ(DecodeFixed32(c.bytes), c.value);
  }
}

TEST(CodingTest, RangeInsideNeverWraps) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(RangeInside(10, 0, 10));
  EXPECT_TRUE(RangeInside(10, 10, 0));
  EXPECT_FALSE(RangeInside(10, 11, 0));
  EXPECT_FALSE(RangeInside(10, 5, 6));
  // offset + length would wrap to a small number in either width.
  EXPECT_FALSE(RangeInside(10, 8, kMax - 3));
  EXPECT_FALSE(RangeInside(10, 0xFFFFFFF8u, 16));
  EXPECT_TRUE(RangeInside(kMax, kMax - 1, 1));
}

}  // namespace
}  // namespace QORV::Wire
