// Windows part of the module frame: the module's own base and its pin.
#include <windows.h>

#include "module/ModuleFrame.h"

namespace QORV::Frame {

namespace {

// An address inside the module's code.
const void* OwnCode() {
  return reinterpret_cast<const void*>(&StartModuleOnce);
}

}  // namespace

void* OwnAllocationBase() noexcept {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(OwnCode(), &region, sizeof region) == 0) return nullptr;
  return region.AllocationBase;
}

// The runtime registers the module's unwind tables with the shared libgcc
// when it starts and would unregister them only at process detach, which
// the module never forwards. Unmapped, those tables would fault the next
// exception thrown anywhere in the process; pinned, they stay valid.
void PinModule() noexcept {
  HMODULE self;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
      static_cast<LPCWSTR>(OwnCode()), &self);
}

}  // namespace QORV::Frame
