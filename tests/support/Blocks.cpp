#include "support/Blocks.h"

#include <cstring>

namespace QORV::Testing {
namespace {

constexpr std::size_t kSmallInfo = 64;

void WriteReply(unsigned char id, const void* info, std::size_t length,
                unsigned char* blob) {
  std::memset(blob, 0, kReplyHeaderBytes);
  blob[0] = id;
  const auto length32 = static_cast<std::uint32_t>(length);
  for (std::size_t i = 0; i < 4; ++i) {
    blob[8 + i] = static_cast<unsigned char>(length32 >> (8 * i));
  }
  if (length != 0) std::memcpy(blob + kReplyHeaderBytes, info, length);
}

}  // namespace

Bytes ReplyBlob(unsigned char id, const void* info, std::size_t length) {
  Bytes blob(kReplyHeaderBytes + length);
  WriteReply(id, info, length, blob.data());
  return blob;
}

bool SetReply(ZKIPC::Reply& reply, unsigned char id, const void* info,
              std::size_t length) {
  if (length > kSmallInfo) {
    const Bytes blob = ReplyBlob(id, info, length);
    return reply.SetBlob(blob.data(), static_cast<unsigned int>(blob.size()));
  }
  unsigned char blob[kReplyHeaderBytes + kSmallInfo];
  WriteReply(id, info, length, blob);
  return reply.SetBlob(blob,
                       static_cast<unsigned int>(kReplyHeaderBytes + length));
}

}  // namespace QORV::Testing
