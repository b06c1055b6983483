#include "clerks/AddDataBlock.h"

#include <cstddef>
#include <cstring>

namespace QORV::Wire {

// Where pointers are 32 bits wide the record is its own image; elsewhere it
// is not. Both are written and read field by field, so one source serves
// both.
static_assert(sizeof(void*) != 4 ||
                  (sizeof(QORVAddData) == kAddImageSize &&
                   offsetof(QORVAddData, length) == kAddLengthAt &&
                   offsetof(QORVAddData, data) == kAddPayloadOffsetAt &&
                   offsetof(QORVAddData, extra0) == kAddExtraAt &&
                   offsetof(QORVAddData, tail) == kAddTailAt),
              "on a 32-bit target the record's layout is its image");

namespace {

// Eight one-byte fields as one value, the first in the lowest byte. Where
// the fields stand side by side in memory, as the record's do, the
// compiler reads them in one load.
constexpr std::uint64_t Pack8(unsigned char b0, unsigned char b1,
                              unsigned char b2, unsigned char b3,
                              unsigned char b4, unsigned char b5,
                              unsigned char b6, unsigned char b7) {
  return std::uint64_t{b0} | (std::uint64_t{b1} << 8) |
         (std::uint64_t{b2} << 16) | (std::uint64_t{b3} << 24) |
         (std::uint64_t{b4} << 32) | (std::uint64_t{b5} << 40) |
         (std::uint64_t{b6} << 48) | (std::uint64_t{b7} << 56);
}

}  // namespace

void WriteAddDataBlock(const QORVAddData& record, unsigned char* block) {
  const SourceId& id = record.sourceId;
  EncodeFixed64(block + kAddSsIdAt,
                Pack8(id.ssId, id.extension[0], id.extension[1],
                      id.extension[2], id.extension[3], id.extension[4],
                      id.extension[5], id.extension[6]));
  EncodeFixed32(block + kAddLengthAt, record.length);
  EncodeFixed32(block + kAddPayloadOffsetAt, kAddImageSize);
  EncodeFixed64(
      block + kAddExtraAt,
      Pack8(record.extra0, record.extra1, record.extra2, record.extra3,
            record.extra4, record.tail[0], record.tail[1], record.tail[2]));
  if (record.length != 0) {
    std::memcpy(block + kAddImageSize, record.data, record.length);
  }
  std::memset(block + kAddImageSize + record.length, 0, kSlackSize);
}

FaultReport ReadAddDataBlock(const unsigned char* block, std::size_t size,
                             QORVAddData& record) {
  BlockView view(block, size, kAddFixedSize);
  // The payload lies at its stored offset, `length` bytes long.
  const std::uint32_t length = view.Fixed32(kAddLengthAt);
  const std::size_t payloadAt = view.Fixed32(kAddPayloadOffsetAt);
  view.RequireRange(payloadAt, length, Fault::PayloadPastEnd,
                    kAddPayloadOffsetAt);
  if (!view.ok()) return view.report();

  record.sourceId.ssId = view.Byte(kAddSsIdAt);
  std::memcpy(record.sourceId.extension, view.At(kAddExtensionAt),
              sizeof record.sourceId.extension);
  record.length = length;
  record.extra0 = view.Byte(kAddExtraAt + 0);
  record.extra1 = view.Byte(kAddExtraAt + 1);
  record.extra2 = view.Byte(kAddExtraAt + 2);
  record.extra3 = view.Byte(kAddExtraAt + 3);
  record.extra4 = view.Byte(kAddExtraAt + 4);
  std::memcpy(record.tail, view.At(kAddTailAt), sizeof record.tail);
  record.data = view.At(payloadAt);
  return {};
}

}  // namespace QORV::Wire
