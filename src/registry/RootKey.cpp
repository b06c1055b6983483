#include "QORVMail/RootKey.h"

namespace QORV {

// The maker's root key converts to its Registry::Key base, a null one to
// null. The name is a literal: it lives as long as the module.
RootKey::RootKey() : Registry::Subkey(ZKReg::LocalMachineRoot(), "QORV2") {}

RootKey::RootKey(const RootKey& other) = default;

RootKey::~RootKey() = default;

}  // namespace QORV
