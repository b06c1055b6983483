// SetSymSrcRegReply: the answering side's half of a registration. It writes
// the registration reply, an SS_ID with optional symbol-source information,
// into the ZKIPC::Reply that the handler of "QORV.SYMSRC.REGISTER" was
// given, in the format the registering clerk reads:
//
//   reply := ssId[1] unused[7] infoSize[4] info[infoSize]
//
// infoSize is unsigned 32-bit, little-endian; the unused bytes are zero.
//
// Header only: nothing here is part of the library's exported surface. It
// raises no exception of its own; one from the reply passes through, with
// nothing left behind. Thread safety: as the reply it writes into.
#ifndef QORVMAIL_SYMSRCREGREPLY_H_
#define QORVMAIL_SYMSRCREGREPLY_H_

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "ZKUtil/ZKIPC.h"

namespace QORV {

namespace Detail {

// A 32-bit value, least-significant byte first, as the wire formats have
// it whatever the host.
inline void PutLe32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace Detail

// Answers a registration with SS_ID `ssId` (0 refuses it) and the
// `infoSize` bytes at `info` (none when `infoSize` is 0; `info` may then
// be null). The registering caller receives a copy of the information
// whatever the SS_ID, 0 included, and releases it with
// SymSrcMailClerk::DestroySymSrcInfo.
//
// Returns the reply's SetBlob result: true when the reply holds the
// answer. Returns false without touching the reply when `reply` is null,
// when `info` is null but `infoSize` is not 0, when the reply would not
// fit the blob's 32-bit length, or when no memory is left for it.
inline bool SetSymSrcRegReply(ZKIPC::Reply* reply, unsigned char ssId,
                              const void* info, unsigned int infoSize) {
  enum : unsigned int {
    kInfoSizeAt = 8,
    kHeaderSize = 1 + 7 + 4,  // ssId, unused, infoSize
    kLocalSize = 128,         // answers this short need no heap
  };
  if (reply == nullptr || (info == nullptr && infoSize != 0) ||
      infoSize > UINT_MAX - kHeaderSize) {
    return false;
  }
  const unsigned int size = kHeaderSize + infoSize;
  unsigned char local[kLocalSize];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* blob = local;
  if (size > sizeof local) {
    heap.reset(new (std::nothrow) unsigned char[size]);
    if (!heap) return false;
    blob = heap.get();
  }
  std::memset(blob, 0, kHeaderSize);
  blob[0] = ssId;
  Detail::PutLe32(blob + kInfoSizeAt, infoSize);
  if (infoSize != 0) std::memcpy(blob + kHeaderSize, info, infoSize);
  return reply->SetBlob(blob, size);
}

}  // namespace QORV

#endif  // QORVMAIL_SYMSRCREGREPLY_H_
