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

// The source identifier, and the eight bytes from extra0 to the tail, stand
// in the record as they stand in the image, on every target: each goes in
// one 8-byte copy.
static_assert(sizeof(SourceId) == kAddLengthAt &&
              offsetof(QORVAddData, sourceId) == kAddSsIdAt);
static_assert(offsetof(QORVAddData, extra4) ==
                  offsetof(QORVAddData, extra0) +
                      (kAddTailAt - kAddExtraAt - 1) &&
              offsetof(QORVAddData, tail) ==
                  offsetof(QORVAddData, extra0) + (kAddTailAt - kAddExtraAt));
constexpr std::size_t kAddExtrasSize = kAddImageSize - kAddExtraAt;

void WriteAddDataBlock(const QORVAddData& record, unsigned char* block) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::memcpy(block + kAddSsIdAt, bytes + offsetof(QORVAddData, sourceId),
              sizeof(SourceId));
  EncodeFixed32(block + kAddLengthAt, record.length);
  EncodeFixed32(block + kAddPayloadOffsetAt, kAddImageSize);
  std::memcpy(block + kAddExtraAt, bytes + offsetof(QORVAddData, extra0),
              kAddExtrasSize);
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
