// Linux has no code pages. The module takes the codeset of the
// environment's LC_CTYPE once, without touching the process locale, and
// maps the double-byte codesets to the Windows code pages they match:
//   Shift_JIS, SJIS, CP932, Windows-31J  -> 932  lead bytes 81-9F, E0-FC
//   GBK, CP936                           -> 936  lead bytes 81-FE
//   CP949, UHC                           -> 949  lead bytes 81-FE
//   Big5, CP950                          -> 950  lead bytes 81-FE
// Every other codeset (UTF-8 included) has no lead bytes.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "module/CodesetMap.h"
#include "module/LeadBytes.h"
#include "module/Platform.h"

namespace QORV::Platform {

bool PlatformLeadByte(unsigned int codePage, unsigned char byte) noexcept {
  return IsDoubleByteLead(codePage, byte);
}

void TakeCodePage() noexcept {
  unsigned int codePage = 0;
  locale_t env = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (env != static_cast<locale_t>(nullptr)) {
    codePage = CodePageOfCodeset(nl_langinfo_l(CODESET, env));
    freelocale(env);
  }
  UseCodePage(codePage);
}

void WriteDebugText(const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  // One write, so that the line reaches the terminal whole; nothing to do
  // if it fails.
  if (::write(STDERR_FILENO, text, length) < 0) return;
}

}  // namespace QORV::Platform
