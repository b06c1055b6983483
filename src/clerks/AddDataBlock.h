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
// tail each move as one 64-bit value (Pack8, Unpack8), and the writer
// stores the length and the payload offset as one too.

// Payloads up to this long are copied inline (CopyPayload).
inline constexpr std::size_t kInlineCopyMax = 64;

// Copies a fixed kSize bytes: the compiler's own moves. The hardened build's
// checked memcpy cannot prove a copy at an offset computed from the
// payload's length inside the block, whose size the writer computed from
// the same length, and would call the C runtime for each.
template <std::size_t kSize>
inline void CopyFixed(unsigned char* to, const unsigned char* from) {
  __builtin_memcpy(to, from, kSize);
}

// Copies `length` bytes from `data`, which may be null when `length` is 0.
// Up to kInlineCopyMax bytes by fixed-size moves that overlap, as memcpy
// makes them itself: the call of memcpy costs a small marshal more than the
// rest of its writing (docs/benchmarks.md).
inline void CopyPayload(unsigned char* to, const void* data,
                        std::size_t length) {
  const auto* from = static_cast<const unsigned char*>(data);
  if (length - 32 <= kInlineCopyMax - 32) {
    // 32 to 64 bytes: 32 from each end.
    CopyFixed<16>(to, from);
    CopyFixed<16>(to + 16, from + 16);
    CopyFixed<16>(to + length - 32, from + length - 32);
    CopyFixed<16>(to + length - 16, from + length - 16);
  } else if (length > kInlineCopyMax) {
    std::memcpy(to, from, length);
  } else if (length >= 16) {
    CopyFixed<16>(to, from);
    CopyFixed<16>(to + length - 16, from + length - 16);
  } else if (length >= 8) {
    CopyFixed<8>(to, from);
    CopyFixed<8>(to + length - 8, from + length - 8);
  } else if (length >= 4) {
    CopyFixed<4>(to, from);
    CopyFixed<4>(to + length - 4, from + length - 4);
  } else if (length != 0) {
    // 1 to 3 bytes: the first, the middle one and the last.
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

// Writes `record` into `block`, which holds AddDataBlockSize(length) bytes,
// with `length` and `data` as the record's: a caller that read them before
// it allocated the block hands them on, so that the copy of the payload
// need not wait for them to be read again. The slack is written first, the
// payload last, so that nothing of the record is needed after the copy.
inline void WriteAddDataBlock(const QORVAddData& record, std::size_t length,
                              const void* data, unsigned char* block) {
  // The slack as eight zero bytes from the byte before it, the image's or
  // the payload's last, which is written after it.
  EncodeFixed64(block + kAddImageSize + length - 1, 0);
  const SourceId& id = record.sourceId;
  EncodeFixed64(block + kAddSsIdAt,
                Pack8(id.ssId, id.extension[0], id.extension[1],
                      id.extension[2], id.extension[3], id.extension[4],
                      id.extension[5], id.extension[6]));
  EncodeFixed64(block + kAddLengthAt,
                length | (std::uint64_t{kAddImageSize} << 32));
  EncodeFixed64(
      block + kAddExtraAt,
      Pack8(record.extra0, record.extra1, record.extra2, record.extra3,
            record.extra4, record.tail[0], record.tail[1], record.tail[2]));
  CopyPayload(block + kAddImageSize, data, length);
}

// Writes `record` into `block`, which holds AddDataBlockSize(record.length)
// bytes.
inline void WriteAddDataBlock(const QORVAddData& record, unsigned char* block) {
  WriteAddDataBlock(record, record.length, record.data, block);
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
