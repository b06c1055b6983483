/*
 * Maps a codeset name to a double-byte code page by searching a fixed table in order, and tells
 * from fixed ranges which bytes lead a character there; 0 stands for no match and has no lead
 * bytes.
 */
#include "platform/CodesetMap.h"

#include <cstddef>

namespace QORV::Platform {
namespace {

// Compares `codeset` with `name` (upper case, no separators), ignoring
// case, '-' and '_' in `codeset`.
bool SameCodeset(const char* codeset, const char* name) {
  // `name` moves on only after a match, so "Shift_JIS" skips its '_' and meets "SHIFTJIS". A
  // string that ends before the other is a mismatch, so neither is read past its end.
  for (;; ++codeset) {
    char c = *codeset;
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *name) return false;
    if (c == '\0') return true;
    ++name;
  }
}

struct CodesetName {
  const char* name;
  unsigned int codePage;
};

constexpr CodesetName kCodesets[] = {
    {"SHIFTJIS", 932}, {"SJIS", 932},  {"CP932", 932}, {"WINDOWS31J", 932},
    {"GBK", 936},      {"CP936", 936}, {"CP949", 949}, {"UHC", 949},
    {"BIG5", 950},     {"CP950", 950},
};

}  // namespace

unsigned int CodePageOfCodeset(const char* codeset) noexcept {
  if (codeset == nullptr) return 0;
  for (const CodesetName& entry : kCodesets) {
    if (SameCodeset(codeset, entry.name)) return entry.codePage;
  }
  return 0;
}

bool IsDoubleByteLead(unsigned int codePage, unsigned char byte) noexcept {
  switch (codePage) {
    case 932:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

}  // namespace QORV::Platform
