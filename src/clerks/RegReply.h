// The registration reply: the blob with which the answering process
// answers "QORV.SYMSRC.REGISTER".
//
//   reply := ssId[1] unused[7] infoLength[4] info[infoLength]
//
// infoLength is unsigned 32-bit, little-endian. The reader refuses a blob
// that is missing, shorter than 12 bytes, or shorter than 12 bytes plus
// its info length.
#ifndef QORVMAIL_CLERKS_REGREPLY_H_
#define QORVMAIL_CLERKS_REGREPLY_H_

#include <cstddef>
#include <cstdint>

#include "clerks/Coding.h"

namespace QORV::Wire {

inline constexpr std::size_t kReplySsIdAt = 0;
inline constexpr std::size_t kReplyInfoLengthAt = 8;
inline constexpr std::size_t kReplyHeaderSize =
    1 + 7 + 4;  // ssId, unused, infoLength

// A reply read in place: `info` points into the blob.
struct RegReplyView {
  unsigned char ssId;
  std::uint32_t infoLength;
  const unsigned char* info;
};

FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply);

// Writes a reply of `infoLength` bytes of `info` into `blob`, which holds
// kReplyHeaderSize + infoLength bytes. For answering sides and tests.
void WriteRegReply(unsigned char ssId, const void* info,
                   std::uint32_t infoLength, unsigned char* blob);

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_REGREPLY_H_
