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

// Writes `record` into `block`, which holds AddDataBlockSize(length) bytes.
void WriteAddDataBlock(const QORVAddData& record, unsigned char* block);

// Validates the `size` bytes at `block` and, when they form an add-data
// block, fills `record` from its image with `data` pointing at the payload.
// On a refusal `record` is untouched and the report says why and where.
FaultReport ReadAddDataBlock(const unsigned char* block, std::size_t size,
                             QORVAddData& record);

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_ADDDATABLOCK_H_
