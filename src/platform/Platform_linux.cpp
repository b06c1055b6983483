// Linux has no code pages. The module takes the codeset of the
// environment's LC_CTYPE once, without touching the process locale, and
// maps it to the Windows code page that it matches (CodesetMap.cpp holds
// the map and each code page's lead bytes). Every other codeset, UTF-8
// included, has no lead bytes.
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "platform/CodesetMap.h"
#include "platform/LeadBytes.h"
#include "platform/Platform.h"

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
  FillLeadByteTable(codePage, ModuleCodePage::table_);
}

void WriteDebugText(const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  // One write, so that the line reaches the terminal whole; nothing to do
  // if it fails.
  if (::write(STDERR_FILENO, text, length) < 0) return;
}

}  // namespace QORV::Platform
