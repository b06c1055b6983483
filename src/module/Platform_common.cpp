/*
 * Holds the module's one lead-byte table and refills it whole whenever the code page changes.
 */
#include "module/LeadBytes.h"
#include "module/Platform.h"

namespace QORV::Platform {

LeadByteTable leadBytes;

void UseCodePage(unsigned int codePage) noexcept {
  leadBytes.codePage = codePage;
  // Cleared first, because the loop can only turn it on.
  leadBytes.any = false;
  for (int b = 0; b < 256; ++b) {
    const bool lead = PlatformLeadByte(codePage, static_cast<unsigned char>(b));
    leadBytes.lead[b] = lead;
    leadBytes.any = leadBytes.any || lead;
  }
}

unsigned int CodePage() noexcept { return leadBytes.codePage; }

}  // namespace QORV::Platform
