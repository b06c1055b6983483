// The registration block, payload of the message "QORV.SYMSRC.REGISTER".
//
//   block  := value1[4] value2[4] text1Offset[4] text2Offset[4] value3[4]
//             text1 NUL text2 NUL slack[7]
//
// All numbers are unsigned 32-bit, little-endian; offsets count from the
// start of the block. The writer stores text1Offset 20 and text2Offset
// 20 + size1. Strings are measured by the size rule (MeasureText): in a
// code page with lead bytes, a string whose last byte is a lead byte
// without its trail byte measures one byte less than it occupies. For
// text1 the block always holds all its bytes and its terminator directly
// in front of text2 (size1 is its byte length plus 1), so that the reader,
// which finds text2 just after text1's terminator, gets both back whole.
// For text2 the terminator of such a string takes the first slack byte.
//
// The reader uses the stored text1Offset, never text2Offset, and refuses a
// block shorter than its fixed part (image and 8 bytes), one whose text1
// offset lies outside it, and one whose strings are not terminated inside
// it.
#ifndef QORVMAIL_CLERKS_REGBLOCK_H_
#define QORVMAIL_CLERKS_REGBLOCK_H_

#include <cstddef>
#include <cstdint>

#include "QORVMail/QORVSymSrcRegData.h"
#include "clerks/BlockView.h"
#include "clerks/Coding.h"

namespace QORV::Wire {

inline constexpr std::size_t kRegImageSize =
    4 + 4 + 4 + 4 + 4;  // values, offsets
inline constexpr std::size_t kRegFixedSize = kRegImageSize + 8;
inline constexpr std::size_t kRegValue1At = 0;
inline constexpr std::size_t kRegValue2At = 4;
inline constexpr std::size_t kRegText1OffsetAt = 8;
inline constexpr std::size_t kRegText2OffsetAt = 12;
inline constexpr std::size_t kRegValue3At = 16;

// Bytes that `text` occupies in a block by the size rule, terminator
// included: 1 for null; byte length plus 1, less one when the string ends
// in a lead byte without its trail byte in the module's code page.
std::size_t MeasureText(const char* text);

// The sizes of a record's two strings in its block.
struct RegLayout {
  std::size_t size1;        // text1, always its byte length plus 1
  std::size_t size2;        // text2, by the size rule
  std::size_t length2;      // text2's bytes before its terminator
  std::uint64_t blockSize;  // 27 + size1 + size2
};
// Measures `record`. Returns false when the block would not fit 32 bits.
bool LayOutRegBlock(const QORVSymSrcRegData& record, RegLayout& layout);
// Whether two string sizes give a block that fits 32 bits, and its size.
bool RegBlockSize(std::uint64_t size1, std::uint64_t size2,
                  std::uint64_t& blockSize);

// Writes `record` into `block`, which holds layout.blockSize bytes.
void WriteRegBlock(const QORVSymSrcRegData& record, const RegLayout& layout,
                   unsigned char* block);

// Validates the `size` bytes at `block` and, when they form a registration
// block, fills `record` with pointers into it. On a refusal `record` is
// untouched and the report says why and where.
FaultReport ReadRegBlock(const unsigned char* block, std::size_t size,
                         QORVSymSrcRegData& record);

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_REGBLOCK_H_
