// Hostile registration blocks through MailClerk::UnmarshallSymSrcRegMsg on
// a clerk with a post office, read once in a code page without lead bytes
// (1252) and once in one with them (932).
//
// The input is the block. libFuzzer hands it over in a heap buffer of
// exactly its size, so a string that the reader accepts but that is not
// terminated inside the block makes TouchString read past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "clerks/RegBlock.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"
#include "support/Clerks.h"
#include "support/Records.h"

namespace {

using QORV::Fuzz::Inside;
using QORV::Fuzz::TouchString;

const char kUntouched[] = "untouched";

QORVSymSrcRegData Sentinel() {
  return QORV::Testing::MakeRegRecord(0xA5A5A5A5u, 0x5A5A5A5Au, kUntouched,
                                      kUntouched, 0xC3C3C3C3u);
}

void ReadOnce(const QORV::Testing::TestClerk& clerk, const unsigned char* block,
              std::size_t size) {
  ZKIPC::BlockMsg msg;
  msg.data = const_cast<unsigned char*>(block);
  msg.size = static_cast<unsigned long>(size);

  QORVSymSrcRegData record = Sentinel();
  const bool accepted = clerk.UnmarshallSymSrcRegMsg(msg, record);
  QORVSymSrcRegData direct = Sentinel();
  const QORV::Wire::FaultReport report =
      QORV::Wire::ReadRegBlock(block, size, direct);
  FUZZ_CHECK(accepted == report.ok());
  if (!accepted) {
    FUZZ_CHECK(record == Sentinel());
    FUZZ_CHECK(direct == Sentinel());
    FUZZ_CHECK(size >= QORV::Wire::kRegFixedSize ||
               report.fault == QORV::Wire::Fault::TooShort);
    return;
  }

  // Accepted: the fixed part is there, and both strings lie inside the
  // block with their terminators.
  FUZZ_CHECK(size >= QORV::Wire::kRegFixedSize);
  FUZZ_CHECK(record.value1 == QORV::Wire::DecodeFixed32(block + 0));
  FUZZ_CHECK(record.value2 == QORV::Wire::DecodeFixed32(block + 4));
  FUZZ_CHECK(record.value3 == QORV::Wire::DecodeFixed32(block + 16));
  const std::uint32_t text1At = QORV::Wire::DecodeFixed32(block + 8);
  FUZZ_CHECK(text1At < size);
  FUZZ_CHECK(reinterpret_cast<const unsigned char*>(record.text1) ==
             block + text1At);

  const std::size_t length1 = TouchString(record.text1);
  const std::size_t length2 = TouchString(record.text2);
  FUZZ_CHECK(Inside(record.text1, length1 + 1, block, size));
  FUZZ_CHECK(Inside(record.text2, length2 + 1, block, size));
  // text2 follows text1's terminator; the stored text2 offset plays no part.
  FUZZ_CHECK(record.text2 == record.text1 + length1 + 1);

  FUZZ_CHECK(direct == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static ZKIPC::PostOffice office(PostOfficeRole::Master);
  static QORV::Testing::TestClerk clerk(&office, 0, nullptr);

  using QORV::Platform::CodePageOverride;
  CodePageOverride::Use(1252);
  FUZZ_CHECK(!QORV::Platform::HasLeadBytes());
  ReadOnce(clerk, data, size);
  CodePageOverride::Use(932);
  FUZZ_CHECK(QORV::Platform::HasLeadBytes() &&
             CodePageOverride::Current() == 932);
  ReadOnce(clerk, data, size);
  return 0;
}
