#include "clerks/RegBlock.h"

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

std::size_t MeasureText(const char* text) {
  if (text == nullptr) return 1;
  return SizeOfText(text, std::strlen(text));
}

}  // namespace QORV::Wire
