/*
 * Fills a lead-byte table by asking the platform about each of the 256 byte values.
 */
#include "platform/LeadBytes.h"
#include "platform/Platform.h"

namespace QORV::Platform {

LeadByteTable ModuleCodePage::table_;

void FillLeadByteTable(unsigned int codePage, LeadByteTable& table) noexcept {
  table.codePage = codePage;
  table.any = false;
  for (int b = 0; b < 256; ++b) {
    const bool lead = PlatformLeadByte(codePage, static_cast<unsigned char>(b));
    table.lead[b] = lead;
    table.any = table.any || lead;
  }
  // Comes last, so that it receives a completely filled table.
  ChooseLeadScan(table);
}

}  // namespace QORV::Platform
