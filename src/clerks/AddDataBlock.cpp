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

}  // namespace QORV::Wire
