// The run of lead bytes at the end of a string, by every scan path this
// CPU can run, against the byte-by-byte rule, in each double-byte code
// page; and the range form of each code page's lead bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodePageOverride.h"
#include "platform/LeadBytes.h"
#include "platform/Platform.h"
#include "support/CodePageScope.h"

namespace QORV::Testing {
namespace {

using Platform::CodePageOverride;
using Platform::LeadScan;

const Platform::LeadByteTable& Table() {
  return Platform::ModuleCodePage::Table();
}

const char* Name(LeadScan scan) {
  switch (scan) {
    case LeadScan::Scalar:
      return "scalar";
    case LeadScan::Sse2:
      return "SSE2";
    case LeadScan::Avx2:
      return "AVX2";
  }
  return "?";
}

// The rule itself: lead bytes counted back from the end, one by one.
std::size_t ReferenceRun(const std::vector<unsigned char>& text,
                         std::size_t begin) {
  std::size_t run = 0;
  while (run < text.size() - begin &&
         Table().lead[text[text.size() - 1 - run]]) {
    ++run;
  }
  return run;
}

struct PathCase {
  unsigned int codePage;
  LeadScan scan;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << "code page " << c.codePage << ", " << Name(c.scan);
}

class LeadRunTest : public testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (!Platform::CanRun(GetParam().scan)) {
      GTEST_SKIP() << "this CPU has no " << Name(GetParam().scan);
    }
    codePage_.emplace(GetParam().codePage);
    ASSERT_TRUE(Table().oneRange);
    CodePageOverride::ForceScan(GetParam().scan);
    for (unsigned b = 0; b < 256; ++b) {
      (Table().lead[b] ? leads_ : others_)
          .push_back(static_cast<unsigned char>(b));
    }
  }

  // `length` bytes at offset `offset` of a buffer: any bytes, then the
  // byte `breaker` (no lead byte), then `run` lead bytes, the lead bytes
  // and the bytes in front taken in turn from `seed` on.
  void Run(std::size_t offset, std::size_t length, std::size_t run,
           unsigned char breaker, std::size_t seed) {
    buffer_.assign(offset, 0x5A);
    for (std::size_t i = 0; i + run + 1 < length; ++i) {
      buffer_.push_back(static_cast<unsigned char>((seed + i * 37) % 255 + 1));
    }
    if (run < length) buffer_.push_back(breaker);
    for (std::size_t i = 0; i < run; ++i) {
      buffer_.push_back(leads_[(seed + i) % leads_.size()]);
    }
    const std::size_t expected = ReferenceRun(buffer_, offset);
    const std::size_t got = Platform::TrailingLeadRun(
        reinterpret_cast<const char*>(buffer_.data() + offset), length);
    EXPECT_EQ(got, expected)
        << "length " << length << ", run " << run << ", offset " << offset
        << ", breaker 0x" << std::hex << unsigned{breaker};
  }

  std::optional<CodePageScope> codePage_;
  std::vector<unsigned char> leads_;
  std::vector<unsigned char> others_;
  std::vector<unsigned char> buffer_;
};

TEST_P(LeadRunTest, AgreesWithTheByteRuleAtEveryLengthRunAndAlignment) {
  for (std::size_t offset : std::vector<std::size_t>{0, 1, 7, 15, 16, 31}) {
    for (std::size_t length = 0; length <= 140; ++length) {
      for (std::size_t run = 0; run <= length; ++run) {
        Run(offset, length, run, others_[(length + run) % others_.size()], run);
      }
    }
  }
  for (std::size_t length :
       std::vector<std::size_t>{255, 256, 257, 4095, 4096, 4097}) {
    for (std::size_t run = 0; run <= length; run += run < 300 ? 1 : 97) {
      Run(3, length, run, others_[run % others_.size()], length);
    }
    Run(3, length, length, 0, 0);
  }
}

// Every byte value in front of a run that ends in every lane: the range
// test is exact at both ends of each range.
TEST_P(LeadRunTest, EndsTheRunAtEveryByteThatIsNoLeadByte) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    for (std::size_t run = 0; run <= 70; ++run) {
      if (Table().lead[b]) {
        // A lead byte in front extends the run by one.
        Run(0, run + 2, run + 1, others_[run % others_.size()], b);
      } else {
        Run(0, run + 2, run, byte, b);
      }
    }
  }
}

std::vector<PathCase> AllPaths() {
  std::vector<PathCase> cases;
  for (unsigned int codePage : {932u, 936u, 949u, 950u}) {
    for (LeadScan scan : {LeadScan::Scalar, LeadScan::Sse2, LeadScan::Avx2}) {
      cases.push_back({codePage, scan});
    }
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<PathCase>& c) {
  return std::to_string(c.param.codePage) + "_" + Name(c.param.scan);
}

INSTANTIATE_TEST_SUITE_P(CodePages, LeadRunTest, testing::ValuesIn(AllPaths()),
                         CaseName);

TEST(LeadRangeTest, FoldsEachDoubleByteCodePageIntoOneRange) {
  struct Case {
    unsigned int codePage;
    unsigned char flip, low, span;
  };
  // 932: 81-9F and E0-FC, with bit 5 flipped A1-BF and C0-DC.
  for (const Case& c :
       {Case{932, 0x20, 0xA1, 0xDC - 0xA1}, Case{936, 0x00, 0x81, 0xFE - 0x81},
        Case{949, 0x00, 0x81, 0xFE - 0x81},
        Case{950, 0x00, 0x81, 0xFE - 0x81}}) {
    CodePageScope scope(c.codePage);
    const Platform::LeadByteTable& t = Table();
    ASSERT_TRUE(t.oneRange) << c.codePage;
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(t.range.flip[i], c.flip) << c.codePage;
      EXPECT_EQ(t.range.low[i], c.low) << c.codePage;
      EXPECT_EQ(t.range.span[i], c.span) << c.codePage;
    }
  }
}

TEST(LeadRangeTest, KeepsTheByteRuleWhereNoRangeFits) {
  Platform::LeadByteTable table{};
  for (unsigned b : {0x81u, 0x82u, 0xA5u}) table.lead[b] = true;  // two runs
  Platform::ChooseLeadScan(table);
  EXPECT_FALSE(table.oneRange);
  EXPECT_EQ(table.scan, LeadScan::Scalar);

  Platform::LeadByteTable none{};
  Platform::ChooseLeadScan(none);
  EXPECT_FALSE(none.oneRange);
  EXPECT_EQ(none.scan, LeadScan::Scalar);
}

TEST(LeadRangeTest, TakesAVX2OverSSE2OverTheTable) {
  EXPECT_EQ(Platform::WidestScan(true, true), LeadScan::Avx2);
  EXPECT_EQ(Platform::WidestScan(false, true), LeadScan::Avx2);
  EXPECT_EQ(Platform::WidestScan(true, false), LeadScan::Sse2);
  EXPECT_EQ(Platform::WidestScan(false, false), LeadScan::Scalar);
}

// The widest scan this CPU runs is the one the module takes.
TEST(LeadRangeTest, TakesTheWidestScanTheCpuRuns) {
  CodePageScope scope(932);
  const LeadScan expected = Platform::CanRun(LeadScan::Avx2) ? LeadScan::Avx2
                            : Platform::CanRun(LeadScan::Sse2)
                                ? LeadScan::Sse2
                                : LeadScan::Scalar;
  EXPECT_EQ(Table().scan, expected);
}

}  // namespace
}  // namespace QORV::Testing
