// The registration reply: the blob with which the answering process
// answers "QORV.SYMSRC.REGISTER". Its layout, writer and reader are in the
// installed header QORVMail/SymSrcRegReply.h, which applications use too;
// this is the reader as the library's own readers report: a FaultReport
// with the byte offset of the refusal.
#ifndef QORVMAIL_CLERKS_REGREPLY_H_
#define QORVMAIL_CLERKS_REGREPLY_H_

#include <cstddef>

#include "QORVMail/SymSrcRegReply.h"
#include "clerks/BlockView.h"

namespace QORV::Wire {

inline constexpr std::size_t kReplySsIdAt = kRegReplySsIdAt;
inline constexpr std::size_t kReplyInfoLengthAt = kRegReplyInfoLengthAt;
inline constexpr std::size_t kReplyHeaderSize = kRegReplyHeaderSize;

// A reply read in place: `info` points into the blob, valid while it is.
using RegReplyView = SymSrcRegReplyView;

// Reads the `size` bytes at `blob` with ReadSymSrcRegReply. On a refusal
// `reply` is untouched and the report says why and where: too short at
// the blob's size, no data at 0, information past the end at the info
// length's field.
FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply);

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_REGREPLY_H_
