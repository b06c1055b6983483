#include "clerks/RegBlock.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "platform/Platform.h"

namespace QORV::Wire {

// Where pointers are 32 bits wide the record is its own image; elsewhere it
// is encoded field by field all the same, so one source serves both.
static_assert(sizeof(void*) != 4 ||
                  (sizeof(QORVSymSrcRegData) == kRegImageSize &&
                   offsetof(QORVSymSrcRegData, value2) == kRegValue2At &&
                   offsetof(QORVSymSrcRegData, text1) == kRegText1OffsetAt &&
                   offsetof(QORVSymSrcRegData, text2) == kRegText2OffsetAt &&
                   offsetof(QORVSymSrcRegData, value3) == kRegValue3At),
              "on a 32-bit target the record's layout is its image");

namespace {

const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

// The size rule for a string of `length` bytes.
std::size_t SizeOfText(const char* text, std::size_t length) {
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

}  // namespace

std::size_t MeasureText(const char* text) {
  if (text == nullptr) return 1;
  return SizeOfText(text, std::strlen(text));
}

bool RegBlockSize(std::uint64_t size1, std::uint64_t size2,
                  std::uint64_t& blockSize) {
  constexpr std::uint64_t kOverhead = kRegImageSize + kSlackSize;
  if (size1 > kMaxBlockSize || size2 > kMaxBlockSize - size1 ||
      size1 + size2 > kMaxBlockSize - kOverhead) {
    return false;
  }
  blockSize = kOverhead + size1 + size2;
  return true;
}

bool LayOutRegBlock(const QORVSymSrcRegData& record, RegLayout& layout) {
  const char* text2 = OrEmpty(record.text2);
  layout.size1 = std::strlen(OrEmpty(record.text1)) + 1;
  layout.length2 = std::strlen(text2);
  layout.size2 = SizeOfText(text2, layout.length2);
  return RegBlockSize(layout.size1, layout.size2, layout.blockSize);
}

void WriteRegBlock(const QORVSymSrcRegData& record, const RegLayout& layout,
                   unsigned char* block) {
  const char* text1 = OrEmpty(record.text1);
  const char* text2 = OrEmpty(record.text2);
  const std::size_t text2At = kRegImageSize + layout.size1;
  // A text2 that ends in a lone lead byte occupies one byte more than its
  // size: its terminator goes into the first slack byte.
  const std::size_t text2Bytes = layout.length2 + 1;
  const auto blockSize = static_cast<std::size_t>(layout.blockSize);
  // Fails only on a fault of the writer itself.
  assert(text2At + text2Bytes <= blockSize);  // GCOVR_EXCL_BR_LINE

  // The slack first, in one fixed-size store; text2's terminator may then
  // take its first byte.
  std::memset(block + blockSize - kSlackSize, 0, kSlackSize);
  EncodeFixed32(block + kRegValue1At, record.value1);
  EncodeFixed32(block + kRegValue2At, record.value2);
  EncodeFixed32(block + kRegText1OffsetAt, kRegImageSize);
  EncodeFixed32(block + kRegText2OffsetAt, static_cast<std::uint32_t>(text2At));
  EncodeFixed32(block + kRegValue3At, record.value3);
  std::memcpy(block + kRegImageSize, text1, layout.size1);
  std::memcpy(block + text2At, text2, text2Bytes);
}

FaultReport ReadRegBlock(const unsigned char* block, std::size_t size,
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
