#include "clerks/AddDataBlock.h"

#include <cstddef>
#include <cstring>

namespace QORV::Wire {

// Where pointers are 32 bits wide the record is its own image; elsewhere it
// is encoded field by field all the same, so one source serves both.
static_assert(sizeof(void*) != 4 ||
                  (sizeof(QORVAddData) == kAddImageSize &&
                   offsetof(QORVAddData, length) == kAddLengthAt &&
                   offsetof(QORVAddData, data) == kAddPayloadOffsetAt &&
                   offsetof(QORVAddData, extra0) == kAddExtraAt &&
                   offsetof(QORVAddData, tail) == kAddTailAt),
              "on a 32-bit target the record's layout is its image");

void WriteAddDataBlock(const QORVAddData& record, unsigned char* block) {
  block[kAddSsIdAt] = record.sourceId.ssId;
  std::memcpy(block + kAddExtensionAt, record.sourceId.extension,
              sizeof record.sourceId.extension);
  EncodeFixed32(block + kAddLengthAt, record.length);
  EncodeFixed32(block + kAddPayloadOffsetAt, kAddImageSize);
  block[kAddExtraAt + 0] = record.extra0;
  block[kAddExtraAt + 1] = record.extra1;
  block[kAddExtraAt + 2] = record.extra2;
  block[kAddExtraAt + 3] = record.extra3;
  block[kAddExtraAt + 4] = record.extra4;
  std::memcpy(block + kAddTailAt, record.tail, sizeof record.tail);
  if (record.length != 0) {
    std::memcpy(block + kAddImageSize, record.data, record.length);
  }
  std::memset(block + kAddImageSize + record.length, 0, kSlackSize);
}

FaultReport ReadAddDataBlock(const unsigned char* block, std::size_t size,
                             QORVAddData& record) {
  if (size < kAddFixedSize) return {Fault::TooShort, size};
  if (block == nullptr) return {Fault::NoData, 0};

  const std::uint32_t length = DecodeFixed32(block + kAddLengthAt);
  const std::size_t payloadAt = DecodeFixed32(block + kAddPayloadOffsetAt);
  if (!RangeInside(size, payloadAt, length)) {
    return {Fault::PayloadPastEnd, kAddPayloadOffsetAt};
  }

  record.sourceId.ssId = block[kAddSsIdAt];
  std::memcpy(record.sourceId.extension, block + kAddExtensionAt,
              sizeof record.sourceId.extension);
  record.length = length;
  record.extra0 = block[kAddExtraAt + 0];
  record.extra1 = block[kAddExtraAt + 1];
  record.extra2 = block[kAddExtraAt + 2];
  record.extra3 = block[kAddExtraAt + 3];
  record.extra4 = block[kAddExtraAt + 4];
  std::memcpy(record.tail, block + kAddTailAt, sizeof record.tail);
  record.data = block + payloadAt;
  return {};
}

}  // namespace QORV::Wire
