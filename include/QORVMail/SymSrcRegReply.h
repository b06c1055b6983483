/// @file
/// The registration reply, both halves: SetSymSrcRegReply, with which the
/// answering side answers "QORV.SYMSRC.REGISTER" in the ZKIPC::Reply that its
/// handler was given, and ReadSymSrcRegReply, the one reader of that reply,
/// which the library's registering clerk and QORV::SourceClerk use alike.
///
/// @code
/// reply := ssId[1] unused[7] infoLength[4] info[infoLength]
/// @endcode
///
/// infoLength is unsigned 32-bit, little-endian; the unused bytes are written
/// as zeros and never read.
///
/// Header only: nothing here is part of the library's exported surface. It
/// raises no exception of its own; one from the reply passes through, with
/// nothing left behind. Thread safety: as the reply or the bytes it works
/// on.
#ifndef QORVMAIL_SYMSRCREGREPLY_H_
#define QORVMAIL_SYMSRCREGREPLY_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "QORVMail/LittleEndian.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV {

/// Where the fields of a registration reply lie, and its fixed size.
enum SymSrcRegReplyLayout : unsigned int {
  kRegReplySsIdAt = 0,
  kRegReplyInfoLengthAt = 8,
  kRegReplyHeaderSize = 1 + 7 + 4,  ///< ssId, unused, infoLength
};

/// Answers a registration with SS_ID `ssId` (0 refuses it) and the
/// `infoSize` bytes at `info` (none when `infoSize` is 0; `info` may then
/// be null). The registering caller receives a copy of the information
/// whatever the SS_ID, 0 included, and releases it with
/// SymSrcMailClerk::DestroySymSrcInfo.
///
/// Returns the reply's SetBlob result: true when the reply holds the
/// answer. Returns false without touching the reply when `reply` is null,
/// when `info` is null but `infoSize` is not 0, when the reply would not
/// fit the blob's 32-bit length, or when no memory is left for it.
inline bool SetSymSrcRegReply(ZKIPC::Reply* reply, unsigned char ssId,
                              const void* info, unsigned int infoSize) {
  enum : unsigned int { kLocalSize = 128 };  // answers this short need no heap
  if (reply == nullptr || (info == nullptr && infoSize != 0) ||
      infoSize > UINT_MAX - kRegReplyHeaderSize) {
    return false;
  }
  const unsigned int size = kRegReplyHeaderSize + infoSize;
  unsigned char local[kLocalSize];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* blob = local;
  if (size > sizeof local) {
    heap.reset(new (std::nothrow) unsigned char[size]);
    if (!heap) return false;
    blob = heap.get();
  }
  std::memset(blob, 0, kRegReplyHeaderSize);
  blob[kRegReplySsIdAt] = ssId;
  Detail::EncodeFixed32(blob + kRegReplyInfoLengthAt, infoSize);
  if (infoSize != 0) {
    std::memcpy(blob + kRegReplyHeaderSize, info, infoSize);
  }
  return reply->SetBlob(blob, size);
}

/// A registration reply read in place.
struct SymSrcRegReplyView {
  unsigned char ssId;        ///< 0 is the invalid SS_ID
  std::uint32_t infoLength;  ///< bytes of information after the header
  /// The information, infoLength bytes inside the blob: valid while the
  /// blob is.
  const unsigned char* info;
};

/// Why ReadSymSrcRegReply refused a blob.
enum class SymSrcRegReplyFault : unsigned char {
  None,         ///< read
  TooShort,     ///< shorter than the 12 bytes of the header
  NoData,       ///< a size of at least 12 bytes but no bytes
  InfoPastEnd,  ///< infoLength reaches past the end of the blob
};

/// Reads the `size` bytes at `blob` (as Reply::BlobVal gives them) as a
/// registration reply. Checks the whole blob before it reads a field: the
/// header must lie inside it, and infoLength bytes after the header (tested
/// as a subtraction, which cannot wrap). Fills `reply` only when it returns
/// None; otherwise `reply` is untouched.
inline SymSrcRegReplyFault ReadSymSrcRegReply(const void* blob,
                                              std::size_t size,
                                              SymSrcRegReplyView& reply) {
  if (size < kRegReplyHeaderSize) return SymSrcRegReplyFault::TooShort;
  if (blob == nullptr) return SymSrcRegReplyFault::NoData;
  const auto* bytes = static_cast<const unsigned char*>(blob);
  const std::uint32_t infoLength =
      Detail::DecodeFixed32(bytes + kRegReplyInfoLengthAt);
  if (infoLength > size - kRegReplyHeaderSize) {
    return SymSrcRegReplyFault::InfoPastEnd;
  }
  reply.ssId = bytes[kRegReplySsIdAt];
  reply.infoLength = infoLength;
  reply.info = bytes + kRegReplyHeaderSize;
  return SymSrcRegReplyFault::None;
}

}  // namespace QORV

#endif  // QORVMAIL_SYMSRCREGREPLY_H_
