// Comparison, printing and building of the public records, for tests only
// (the public headers give the records no operators): EXPECT_EQ on two
// records compares every field and, when they differ, prints both field by
// field, so that the failure names the field.
//
// In the global namespace, beside the records, where GoogleTest's
// comparisons and printers find them.
#ifndef QORVMAIL_TESTS_RECORDS_H_
#define QORVMAIL_TESTS_RECORDS_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"

inline bool operator==(const SourceId& a, const SourceId& b) {
  return a.ssId == b.ssId &&
         std::memcmp(a.extension, b.extension, sizeof a.extension) == 0;
}
inline bool operator!=(const SourceId& a, const SourceId& b) {
  return !(a == b);
}

// The strings compare as pointers: a record read from a block points into
// it.
inline bool operator==(const QORVSymSrcRegData& a, const QORVSymSrcRegData& b) {
  return a.value1 == b.value1 && a.value2 == b.value2 && a.text1 == b.text1 &&
         a.text2 == b.text2 && a.value3 == b.value3;
}
inline bool operator!=(const QORVSymSrcRegData& a, const QORVSymSrcRegData& b) {
  return !(a == b);
}

// `data` compares as a pointer, as the strings above.
inline bool operator==(const QORVAddData& a, const QORVAddData& b) {
  return a.sourceId == b.sourceId && a.length == b.length && a.data == b.data &&
         a.extra0 == b.extra0 && a.extra1 == b.extra1 && a.extra2 == b.extra2 &&
         a.extra3 == b.extra3 && a.extra4 == b.extra4 &&
         std::memcmp(a.tail, b.tail, sizeof a.tail) == 0;
}
inline bool operator!=(const QORVAddData& a, const QORVAddData& b) {
  return !(a == b);
}

namespace QORV::Testing {

// A registration record over `text1` and `text2`, which must outlive it.
// The record declares its strings `char*`; the clerks never write through
// them, so literals may stand there.
inline QORVSymSrcRegData MakeRegRecord(std::uint32_t value1,
                                       std::uint32_t value2, const char* text1,
                                       const char* text2,
                                       std::uint32_t value3) {
  return {value1, value2, const_cast<char*>(text1), const_cast<char*>(text2),
          value3};
}

inline std::string HexOf(const unsigned char* bytes, std::size_t count) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += hex;
  }
  return out;
}

// A string field: its address and, unless null, its text.
inline void PrintText(const char* text, std::ostream* os) {
  if (text == nullptr) {
    *os << "null";
    return;
  }
  *os << static_cast<const void*>(text) << " \"" << text << "\"";
}

}  // namespace QORV::Testing

inline void PrintTo(const SourceId& id, std::ostream* os) {
  *os << "{ssId " << static_cast<unsigned>(id.ssId) << ", extension "
      << QORV::Testing::HexOf(id.extension, sizeof id.extension) << "}";
}

inline void PrintTo(const QORVSymSrcRegData& r, std::ostream* os) {
  *os << "{value1 " << r.value1 << ", value2 " << r.value2 << ", text1 ";
  QORV::Testing::PrintText(r.text1, os);
  *os << ", text2 ";
  QORV::Testing::PrintText(r.text2, os);
  *os << ", value3 " << r.value3 << "}";
}

inline void PrintTo(const QORVAddData& r, std::ostream* os) {
  const unsigned char extras[] = {r.extra0, r.extra1, r.extra2, r.extra3,
                                  r.extra4};
  *os << "{sourceId ";
  PrintTo(r.sourceId, os);
  *os << ", length " << r.length << ", data " << r.data << ", extra0..4 "
      << QORV::Testing::HexOf(extras, sizeof extras) << ", tail "
      << QORV::Testing::HexOf(r.tail, sizeof r.tail) << "}";
}

#endif  // QORVMAIL_TESTS_RECORDS_H_
