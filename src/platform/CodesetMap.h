// Double-byte code pages known on platforms without code pages, and the
// codeset names that select them.
#ifndef QORVMAIL_PLATFORM_CODESETMAP_H_
#define QORVMAIL_PLATFORM_CODESETMAP_H_

namespace QORV::Platform {

// 932, 936, 949 or 950 for the codesets that match them, 0 for any other
// codeset or for null. Case, '-' and '_' are ignored.
unsigned int CodePageOfCodeset(const char* codeset) noexcept;

// True when `byte` is a lead byte of double-byte code page `codePage`;
// false for every byte of any other code page.
bool IsDoubleByteLead(unsigned int codePage, unsigned char byte) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_PLATFORM_CODESETMAP_H_
