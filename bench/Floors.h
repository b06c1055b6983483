// The floors: the least work that each of the library's operations needs,
// for the benchmarks to hold the operations against.
//
// Each floor is written once, inline, in Floors::Code. The benchmark's own
// shared library (libqorvmail_bench_floors.so, Floors.cpp) exports each of
// them as a function, so that the suite reaches a floor the way a user
// reaches the library: through the import table. The same code inlined into
// the benchmark loop is the second, "inline" floor.
//
//   RegMarshal  malloc of the block, strlen and memcpy of each string
//   Release     free
//   RegRead     the size test (with the test for a message that has a size
//               but no bytes, which a reader of hostile input must make),
//               one bounded search for text1's terminator, the check that
//               the block ends in NUL (which holds text2's terminator), and
//               the record's fields
//   AddMarshal  malloc of the block and one memcpy of all its bytes
//   AddRead     the size test (likewise) and the payload's range test, and
//               the record's fields
//   TextSize    strlen + 1
//
// None of them does what only the operations do beyond that least work
// (the detached-clerk test, the block's header and slack, the SS_ID
// filter): that difference is what the ratios show.
#ifndef QORVMAIL_BENCH_FLOORS_H_
#define QORVMAIL_BENCH_FLOORS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "ZKUtil/ZKIPC.h"

#define QORV_FLOOR_API __attribute__((visibility("default")))

namespace QORV::Bench::Floors {

// The block formats' fixed numbers, as a user who reads the format has them.
inline constexpr std::size_t kRegImageSize = 20;
inline constexpr std::size_t kRegFixedSize = 28;
inline constexpr std::size_t kRegText1OffsetAt = 8;
inline constexpr std::size_t kAddImageSize = 24;
inline constexpr std::size_t kAddFixedSize = 32;
inline constexpr std::size_t kAddLengthAt = 8;
inline constexpr std::size_t kAddPayloadOffsetAt = 12;
inline constexpr std::size_t kAddExtraAt = 16;
inline constexpr std::size_t kSlackSize = 7;

namespace Code {

inline std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);  // little-endian host
  return value;
}

inline bool RegMarshal(const QORVSymSrcRegData& record, ZKIPC::BlockMsg& msg) {
  const std::size_t size1 = std::strlen(record.text1) + 1;
  const std::size_t size2 = std::strlen(record.text2) + 1;
  const std::size_t size = kRegImageSize + size1 + size2 + kSlackSize;
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) return false;
  std::memcpy(block + kRegImageSize, record.text1, size1);
  std::memcpy(block + kRegImageSize + size1, record.text2, size2);
  msg.data = block;
  msg.size = size;
  return true;
}

inline void Release(void* block) { std::free(block); }

inline bool RegRead(const ZKIPC::BlockMsg& msg, QORVSymSrcRegData& record) {
  const auto* block = static_cast<const unsigned char*>(msg.data);
  const std::size_t size = msg.size;
  if (size < kRegFixedSize || block == nullptr) return false;
  const std::size_t text1At = Load32(block + kRegText1OffsetAt);
  if (text1At >= size) return false;
  const void* end1 = std::memchr(block + text1At, 0, size - text1At);
  if (end1 == nullptr) return false;
  const auto* text2 = static_cast<const unsigned char*>(end1) + 1;
  if (text2 == block + size || block[size - 1] != 0) return false;
  record.value1 = Load32(block);
  record.value2 = Load32(block + 4);
  record.value3 = Load32(block + 16);
  // The record declares its strings char*, as the library's reader hands
  // them out; nothing writes through them.
  record.text1 =
      const_cast<char*>(reinterpret_cast<const char*>(block + text1At));
  record.text2 = const_cast<char*>(reinterpret_cast<const char*>(text2));
  return true;
}

inline bool AddMarshal(const void* image, std::size_t size,
                       ZKIPC::BlockMsg& msg) {
  void* block = std::malloc(size);
  if (block == nullptr) return false;
  std::memcpy(block, image, size);
  msg.data = block;
  msg.size = size;
  return true;
}

inline bool AddRead(const ZKIPC::BlockMsg& msg, QORVAddData& record) {
  const auto* block = static_cast<const unsigned char*>(msg.data);
  const std::size_t size = msg.size;
  if (size < kAddFixedSize || block == nullptr) return false;
  const std::uint32_t length = Load32(block + kAddLengthAt);
  const std::size_t payloadAt = Load32(block + kAddPayloadOffsetAt);
  if (payloadAt > size || length > size - payloadAt) return false;
  std::memcpy(&record.sourceId, block, sizeof record.sourceId);
  record.length = length;
  record.data = block + payloadAt;
  unsigned char extra[kAddImageSize - kAddExtraAt];
  std::memcpy(extra, block + kAddExtraAt, sizeof extra);
  record.extra0 = extra[0];
  record.extra1 = extra[1];
  record.extra2 = extra[2];
  record.extra3 = extra[3];
  record.extra4 = extra[4];
  record.tail[0] = extra[5];
  record.tail[1] = extra[6];
  record.tail[2] = extra[7];
  return true;
}

inline std::size_t TextSize(const char* text) { return std::strlen(text) + 1; }

}  // namespace Code

// The same floors, exported by libqorvmail_bench_floors.so.
QORV_FLOOR_API bool RegMarshal(const QORVSymSrcRegData& record,
                               ZKIPC::BlockMsg& msg);
QORV_FLOOR_API void Release(void* block);
QORV_FLOOR_API bool RegRead(const ZKIPC::BlockMsg& msg,
                            QORVSymSrcRegData& record);
QORV_FLOOR_API bool AddMarshal(const void* image, std::size_t size,
                               ZKIPC::BlockMsg& msg);
QORV_FLOOR_API bool AddRead(const ZKIPC::BlockMsg& msg, QORVAddData& record);
QORV_FLOOR_API std::size_t TextSize(const char* text);

}  // namespace QORV::Bench::Floors

#endif  // QORVMAIL_BENCH_FLOORS_H_
