// Windows: the module's code page is the ANSI code page, fixed for the life
// of the process. Lead bytes come from the system (IsDBCSLeadByteEx), not
// from the C runtime's multibyte table, which any module can change with
// _setmbcp.
#include <windows.h>

#include "platform/LeadBytes.h"
#include "platform/Platform.h"

namespace QORV::Platform {

bool PlatformLeadByte(unsigned int codePage, unsigned char byte) noexcept {
  return IsDBCSLeadByteEx(codePage, byte) != FALSE;
}

void TakeCodePage() noexcept {
  FillLeadByteTable(GetACP(), ModuleCodePage::table_);
}

void WriteDebugText(const char* text) noexcept { OutputDebugStringA(text); }

}  // namespace QORV::Platform
