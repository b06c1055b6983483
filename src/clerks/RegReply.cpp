#include "clerks/RegReply.h"

#include <cstring>

namespace QORV::Wire {

FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply) {
  if (blob == nullptr) return {Fault::NoData, 0};
  if (size < kReplyHeaderSize) return {Fault::TooShort, size};
  const std::uint32_t infoLength = DecodeFixed32(blob + kReplyInfoLengthAt);
  if (!RangeInside(size, kReplyHeaderSize, infoLength)) {
    return {Fault::InfoPastEnd, kReplyInfoLengthAt};
  }
  reply.ssId = blob[kReplySsIdAt];
  reply.infoLength = infoLength;
  reply.info = blob + kReplyHeaderSize;
  return {};
}

void WriteRegReply(unsigned char ssId, const void* info,
                   std::uint32_t infoLength, unsigned char* blob) {
  std::memset(blob, 0, kReplyHeaderSize);
  blob[kReplySsIdAt] = ssId;
  EncodeFixed32(blob + kReplyInfoLengthAt, infoLength);
  if (infoLength != 0) std::memcpy(blob + kReplyHeaderSize, info, infoLength);
}

}  // namespace QORV::Wire
