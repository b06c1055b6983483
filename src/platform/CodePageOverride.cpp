#include "platform/CodePageOverride.h"

#include <cstddef>

#include "platform/LeadBytes.h"

namespace QORV::Platform {
namespace {

// The tables built so far.
LeadByteTable built[8];
std::size_t builtCount = 0;

}  // namespace

void CodePageOverride::Use(unsigned int codePage) noexcept {
  for (std::size_t i = 0; i < builtCount; ++i) {
    if (built[i].codePage == codePage) {
      ModuleCodePage::table_ = built[i];
      return;
    }
  }
  FillLeadByteTable(codePage, ModuleCodePage::table_);
  // Past eight code pages (more than any test uses) tables are rebuilt.
  if (builtCount < sizeof built / sizeof built[0]) {  // GCOVR_EXCL_BR_LINE
    built[builtCount++] = ModuleCodePage::table_;
  }
}

}  // namespace QORV::Platform
