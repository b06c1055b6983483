// Linux part of the module frame: the module's own base. The unwinder finds
// a shared object's tables through the loader's list of what is mapped, so
// nothing needs the module to stay mapped after dlclose.
#include <dlfcn.h>

#include "module/ModuleFrame.h"

namespace QORV::Frame {

void* OwnAllocationBase() noexcept {
  Dl_info info;
  // dladdr always finds a function of the module itself.
  // GCOVR_EXCL_START
  if (dladdr(reinterpret_cast<const void*>(&StartModuleOnce), &info) == 0) {
    return nullptr;
  }
  // GCOVR_EXCL_STOP
  return info.dli_fbase;
}

void PinModule() noexcept {}

}  // namespace QORV::Frame
