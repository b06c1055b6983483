#include "clerks/RegReply.h"

namespace QORV::Wire {

FaultReport ReadRegReply(const unsigned char* blob, std::size_t size,
                         RegReplyView& reply) {
  BlockView view(blob, size, kReplyHeaderSize);
  // The information follows the header, infoLength bytes long.
  const std::uint32_t infoLength = view.Fixed32(kReplyInfoLengthAt);
  view.RequireRange(kReplyHeaderSize, infoLength, Fault::InfoPastEnd,
                    kReplyInfoLengthAt);
  if (!view.ok()) return view.report();

  reply.ssId = view.Byte(kReplySsIdAt);
  reply.infoLength = infoLength;
  reply.info = view.At(kReplyHeaderSize);
  return {};
}

}  // namespace QORV::Wire
