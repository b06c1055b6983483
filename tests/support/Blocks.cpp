#include "support/Blocks.h"

#include "QORVMail/SymSrcRegReply.h"

namespace QORV::Testing {

// The tests answer as an application does, through the public helper,
// whose bytes HelpersTest checks against the format by hand.
Bytes ReplyBlob(unsigned char id, const void* info, std::size_t length) {
  ZKIPC::Reply reply;
  if (!SetReply(reply, id, info, length)) return {};
  unsigned int size = 0;
  const auto* blob = static_cast<const unsigned char*>(reply.BlobVal(&size, 0));
  return Bytes(blob, blob + size);
}

bool SetReply(ZKIPC::Reply& reply, unsigned char id, const void* info,
              std::size_t length) {
  return length <= 0xFFFFFFFFu &&
         SetSymSrcRegReply(&reply, id, info, static_cast<unsigned int>(length));
}

}  // namespace QORV::Testing
