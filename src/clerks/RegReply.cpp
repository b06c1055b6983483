/*
 * Translates the faults of the installed reply reader into the library's own reports, adding the
 * byte offset that belongs to each refusal.
 */
#include "clerks/RegReply.h"

namespace QORV::Wire {

FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply) {
  switch (ReadSymSrcRegReply(blob, size, reply)) {
    case SymSrcRegReplyFault::None:
      // An empty report is the one that passes ok().
      return {};
    case SymSrcRegReplyFault::TooShort:
      return {Fault::TooShort, size};
    case SymSrcRegReplyFault::NoData:
      return {Fault::NoData, 0};
    case SymSrcRegReplyFault::InfoPastEnd:
      return {Fault::InfoPastEnd, kReplyInfoLengthAt};
  }
  return {Fault::NoData, 0};  // GCOVR_EXCL_LINE: every fault is named above
}

}  // namespace QORV::Wire
