// Hostile add-data blocks through SymSrcMailClerk::UnmarshallAddDataMsg.
//
// Input: byte 0 is the receiving clerk's SS_ID, the rest is the block. The
// block is copied into a heap buffer of exactly its size, so a payload that
// the reader accepts but that reaches past the block makes TouchBytes read
// past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "clerks/AddDataBlock.h"
#include "support/Clerks.h"
#include "support/Records.h"

namespace {

using QORV::Fuzz::Inside;
using QORV::Fuzz::TouchBytes;

const unsigned char kUntouchedPayload = 0;

QORVAddData Sentinel() {
  QORVAddData r;
  r.sourceId = SourceId(0xEE);
  std::memset(r.sourceId.extension, 0xEE, sizeof r.sourceId.extension);
  r.length = 0xEEEEEEEEu;
  r.data = &kUntouchedPayload;
  r.extra0 = r.extra1 = r.extra2 = r.extra3 = r.extra4 = 0xEE;
  std::memset(r.tail, 0xEE, sizeof r.tail);
  return r;
}

// Every field but `data`.
bool SameImage(QORVAddData a, const QORVAddData& b) {
  a.data = b.data;
  return a == b;
}

// The fields that the image at `block` holds.
bool HoldsImage(const QORVAddData& r, const unsigned char* block) {
  return r.sourceId.ssId == block[0] &&
         std::memcmp(r.sourceId.extension, block + 1, 7) == 0 &&
         r.length == QORV::Wire::DecodeFixed32(block + 8) &&
         r.extra0 == block[16] && r.extra1 == block[17] &&
         r.extra2 == block[18] && r.extra3 == block[19] &&
         r.extra4 == block[20] && std::memcmp(r.tail, block + 21, 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static ZKIPC::PostOffice office(PostOfficeRole::Sender);
  if (size == 0) return 0;
  const unsigned char clerkId = data[0];
  const std::size_t blockSize = size - 1;
  const std::unique_ptr<unsigned char[]> block(new unsigned char[blockSize]);
  if (blockSize != 0) std::memcpy(block.get(), data + 1, blockSize);

  const QORV::Testing::TestClerk clerk(&office, clerkId, nullptr);
  ZKIPC::BlockMsg msg;
  msg.data = block.get();
  msg.size = static_cast<unsigned long>(blockSize);
  QORVAddData record = Sentinel();
  const bool accepted = clerk.UnmarshallAddDataMsg(msg, record);

  QORVAddData direct = Sentinel();
  const QORV::Wire::FaultReport report =
      QORV::Wire::ReadAddDataBlock(block.get(), blockSize, direct);
  if (!report.ok()) {
    FUZZ_CHECK(!accepted);
    FUZZ_CHECK(record == Sentinel());
    FUZZ_CHECK(direct == Sentinel());
    FUZZ_CHECK(blockSize >= QORV::Wire::kAddFixedSize ||
               report.fault == QORV::Wire::Fault::TooShort);
    return 0;
  }

  // Well formed: the image is read whatever the filter says.
  FUZZ_CHECK(blockSize >= QORV::Wire::kAddFixedSize);
  FUZZ_CHECK(HoldsImage(record, block.get()));
  FUZZ_CHECK(SameImage(record, direct));
  const unsigned char theirs = block[0];
  const bool passes = clerkId == 0 || theirs == 0 || clerkId == theirs;
  FUZZ_CHECK(accepted == passes);
  if (!accepted) {
    FUZZ_CHECK(record.data == nullptr);
    return 0;
  }

  const std::uint32_t payloadAt = QORV::Wire::DecodeFixed32(block.get() + 12);
  FUZZ_CHECK(Inside(record.data, record.length, block.get(), blockSize));
  FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(record.data) ==
             reinterpret_cast<std::uintptr_t>(block.get()) + payloadAt);
  TouchBytes(record.data, record.length);
  return 0;
}
