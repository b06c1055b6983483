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

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QORVMail/QORVSymSrcRegData.h"
#include "clerks/BlockView.h"
#include "clerks/Coding.h"
#include "platform/Platform.h"

namespace QORV::Wire {

inline constexpr std::size_t kRegImageSize =
    4 + 4 + 4 + 4 + 4;  // values, offsets
inline constexpr std::size_t kRegFixedSize = kRegImageSize + 8;
inline constexpr std::size_t kRegValue1At = 0;
inline constexpr std::size_t kRegValue2At = 4;
inline constexpr std::size_t kRegText1OffsetAt = 8;
inline constexpr std::size_t kRegText2OffsetAt = 12;
inline constexpr std::size_t kRegValue3At = 16;

// The writer and the reader are inline, so that each of MailClerk's two
// members compiles into one function: the layout stays in registers, and
// nothing but the C runtime, the allocator and (for a string that ends in
// a lead byte) the scan of lead bytes is called.

inline const char* OrEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

// The size rule for a string of `length` bytes at `text`.
inline std::size_t SizeOfText(const char* text, std::size_t length) {
  // Only the last character matters. A byte that is not a lead byte ends a
  // character, whether it stands alone or trails a lead byte, so the run of
  // lead bytes at the end starts on a character boundary and pairs up from
  // there: an odd run ends in a lead byte without its trail byte. This
  // finds in one step back what a walk over every character would. Most
  // strings end in a byte that is no lead byte, and need no scan at all.
  if (length == 0 ||
      !Platform::IsLeadByte(static_cast<unsigned char>(text[length - 1]))) {
    return length + 1;
  }
  return Platform::TrailingLeadRun(text, length) % 2 == 1 ? length : length + 1;
}

// Bytes that `text` occupies in a block by the size rule, terminator
// included: 1 for null; byte length plus 1, less one when the string ends
// in a lead byte without its trail byte in the module's code page.
std::size_t MeasureText(const char* text);

// A record's two strings (null read as empty) and their sizes in its
// block.
struct RegLayout {
  const char* text1;
  const char* text2;
  std::size_t size1;      // text1, always its byte length plus 1
  std::size_t size2;      // text2, by the size rule
  std::size_t length2;    // text2's bytes before its terminator
  std::size_t blockSize;  // 27 + size1 + size2
};

// Whether two string sizes give a block that fits 32 bits, and its size.
// Each size is at most 2^63, as that of any string in memory: their sum
// cannot wrap, and one test of it is enough.
inline bool RegBlockSize(std::uint64_t size1, std::uint64_t size2,
                         std::uint64_t& blockSize) {
  constexpr std::uint64_t kOverhead = kRegImageSize + kSlackSize;
  if (size1 + size2 > kMaxBlockSize - kOverhead) return false;
  blockSize = kOverhead + size1 + size2;
  return true;
}

// Measures `record`. Returns false when the block would not fit 32 bits.
inline bool LayOutRegBlock(const QORVSymSrcRegData& record, RegLayout& layout) {
  layout.text1 = OrEmpty(record.text1);
  layout.text2 = OrEmpty(record.text2);
  layout.size1 = std::strlen(layout.text1) + 1;
  layout.length2 = std::strlen(layout.text2);
  layout.size2 = SizeOfText(layout.text2, layout.length2);
  std::uint64_t blockSize = 0;
  const bool fits = RegBlockSize(layout.size1, layout.size2, blockSize);
  // Only strings of more than 4 GiB together fail here; RegBlockSize is
  // tested on its own.
  if (!fits) return false;  // GCOVR_EXCL_BR_LINE
  layout.blockSize = static_cast<std::size_t>(blockSize);
  return true;
}

// Writes `record`, laid out as `layout`, into `block`, which holds
// layout.blockSize bytes.
inline void WriteRegBlock(const QORVSymSrcRegData& record,
                          const RegLayout& layout, unsigned char* block) {
  const std::size_t text2At = kRegImageSize + layout.size1;
  // A text2 that ends in a lone lead byte occupies one byte more than its
  // size: its terminator goes into the first slack byte.
  const std::size_t text2Bytes = layout.length2 + 1;
  // Fails only on a fault of the writer itself.
  assert(text2At + text2Bytes <= layout.blockSize);  // GCOVR_EXCL_BR_LINE

  // The slack first, in one fixed-size store; text2's terminator may then
  // take its first byte.
  std::memset(block + layout.blockSize - kSlackSize, 0, kSlackSize);
  EncodeFixed32(block + kRegValue1At, record.value1);
  EncodeFixed32(block + kRegValue2At, record.value2);
  EncodeFixed32(block + kRegText1OffsetAt, kRegImageSize);
  EncodeFixed32(block + kRegText2OffsetAt, static_cast<std::uint32_t>(text2At));
  EncodeFixed32(block + kRegValue3At, record.value3);
  std::memcpy(block + kRegImageSize, layout.text1, layout.size1);
  std::memcpy(block + text2At, layout.text2, text2Bytes);
}

// Validates the `size` bytes at `block` and, when they form a registration
// block, fills `record` with pointers into it. On a refusal `record` is
// untouched and the report says why and where.
inline FaultReport ReadRegBlock(const unsigned char* block, std::size_t size,
                                QORVSymSrcRegData& record) {
  BlockView view(block, size, kRegFixedSize);
  // text1 starts at its stored offset; text2 starts just after text1's
  // terminator, and the stored text2 offset is not read.
  const std::size_t text1At = view.OffsetAt(kRegText1OffsetAt);
  const std::size_t text2At =
      view.TerminatorOf(text1At, Fault::Text1NotTerminated) + 1;
  view.RequireTerminated(text2At, Fault::Text2NotTerminated);
  if (!view.ok()) return view.report();

  record.value1 = view.Fixed32(kRegValue1At);
  record.value2 = view.Fixed32(kRegValue2At);
  record.value3 = view.Fixed32(kRegValue3At);
  record.text1 = view.CharsAt(text1At);
  record.text2 = view.CharsAt(text2At);
  return {};
}

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_REGBLOCK_H_
