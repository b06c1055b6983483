// The add-data block, payload of a block message that the application
// names.
//
//   block := ssId[1] extension[7] length[4] payloadOffset[4]
//            extra0[1] extra1[1] extra2[1] extra3[1] extra4[1] tail[3]
//            payload[length] slack[7]
//
// Numbers are unsigned 32-bit, little-endian; offsets count from the start
// of the block. The first 24 bytes are the record's image with the payload
// offset in place of the pointer; the writer always stores 24 there. The
// reader uses the stored offset and refuses a block shorter than its fixed
// part (image and 8 bytes) and one whose payload reaches past its end.
#ifndef QORVMAIL_CLERKS_ADDDATABLOCK_H_
#define QORVMAIL_CLERKS_ADDDATABLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QORVMail/QORVAddData.h"
#include "clerks/BlockView.h"
#include "clerks/Coding.h"

namespace QORV::Wire {

inline constexpr std::size_t kAddImageSize = 1 + 7 + 4 + 4 + 5 + 3;
inline constexpr std::size_t kAddFixedSize = kAddImageSize + 8;
inline constexpr std::size_t kAddSsIdAt = 0;
inline constexpr std::size_t kAddExtensionAt = 1;
inline constexpr std::size_t kAddLengthAt = 8;
inline constexpr std::size_t kAddPayloadOffsetAt = 12;
inline constexpr std::size_t kAddExtraAt = 16;  // extra0 to extra4
inline constexpr std::size_t kAddTailAt = 21;
// Largest payload whose block still fits a 32-bit size.
inline constexpr std::uint32_t kMaxAddDataLength =
    static_cast<std::uint32_t>(kMaxBlockSize - kAddImageSize - kSlackSize);

// Bytes of the block for a payload of `length` bytes, which must not exceed
// kMaxAddDataLength.
constexpr std::size_t AddDataBlockSize(std::uint32_t length) {
  return kAddImageSize + length + kSlackSize;
}

// The writer and the reader are inline, so that each of SymSrcMailClerk's
// two add-data members compiles into one function. Both go field by field;
// the eight bytes of the source identifier and the eight from extra0 to the
// tail each move as one 64-bit value (Pack8, Unpack8).

// Writes `record` into `block`, which holds AddDataBlockSize(record.length)
// bytes. The slack is written before the payload, so that nothing of the
// record is still needed after the copy.
inline void WriteAddDataBlock(const QORVAddData& record, unsigned char* block) {
  const std::size_t length = record.length;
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
  ZeroSlack(block + kAddImageSize + length);
  if (length != 0) std::memcpy(block + kAddImageSize, record.data, length);
}

// Validates the `size` bytes at `block` and, when they form an add-data
// block, fills `record` from its image with `data` pointing at the payload.
// On a refusal `record` is untouched and the report says why and where.
inline FaultReport ReadAddDataBlock(const unsigned char* block,
                                    std::size_t size, QORVAddData& record) {
  BlockView view(block, size, kAddFixedSize);
  // The payload lies at its stored offset, `length` bytes long.
  const std::uint32_t length = view.Fixed32(kAddLengthAt);
  const std::size_t payloadAt = view.Fixed32(kAddPayloadOffsetAt);
  view.RequireRange(payloadAt, length, Fault::PayloadPastEnd,
                    kAddPayloadOffsetAt);
  if (!view.ok()) return view.report();

  SourceId& id = record.sourceId;
  Unpack8(DecodeFixed64(view.At(kAddSsIdAt)), id.ssId, id.extension[0],
          id.extension[1], id.extension[2], id.extension[3], id.extension[4],
          id.extension[5], id.extension[6]);
  record.length = length;
  Unpack8(DecodeFixed64(view.At(kAddExtraAt)), record.extra0, record.extra1,
          record.extra2, record.extra3, record.extra4, record.tail[0],
          record.tail[1], record.tail[2]);
  record.data = view.At(payloadAt);
  return {};
}

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_ADDDATABLOCK_H_
