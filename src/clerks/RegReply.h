// The registration reply: the blob with which the answering process
// answers "QORV.SYMSRC.REGISTER".
//
//   reply := ssId[1] unused[7] infoLength[4] info[infoLength]
//
// infoLength is unsigned 32-bit, little-endian. The reader refuses a blob
// that is missing or shorter than 12 bytes (as too short), and one shorter
// than 12 bytes plus its info length. The answering side is the
// application's; this library only reads replies.
#ifndef QORVMAIL_CLERKS_REGREPLY_H_
#define QORVMAIL_CLERKS_REGREPLY_H_

#include <cstddef>
#include <cstdint>

#include "clerks/BlockView.h"
#include "clerks/Coding.h"

namespace QORV::Wire {

inline constexpr std::size_t kReplySsIdAt = 0;
inline constexpr std::size_t kReplyInfoLengthAt = 8;
inline constexpr std::size_t kReplyHeaderSize =
    1 + 7 + 4;  // ssId, unused, infoLength

// A reply read in place: `info` points into the blob, valid while it is.
struct RegReplyView {
  unsigned char ssId;
  std::uint32_t infoLength;
  const unsigned char* info;
};

// Validates the `size` bytes at `blob` and, when they form a reply, fills
// `reply` from them. On a refusal `reply` is untouched and the report says
// why and where.
FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply);

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_REGREPLY_H_
