// Hooks of the registry for tests, outside the installed headers. Only the
// library's test build, zkutil_testing, defines and exports them
// (RegistryHooks.cpp); the shipped ZKUtil holds none.
#ifndef ZKUTIL_REGISTRYHOOKS_H_
#define ZKUTIL_REGISTRYHOOKS_H_

#include "ZKUtil/Export.h"
#include "ZKUtil/Registry.h"

namespace Registry {

// When `observer` is not null, every Subkey destructor calls it with its
// key before it closes anything. Returns the previous observer.
using SubkeyObserver = void (*)(const Subkey* key);
ZKUTIL_API SubkeyObserver SetDestructionObserver(SubkeyObserver observer);

}  // namespace Registry

namespace ZKReg {

// Makes LocalMachineRoot() give null (true) or the maker's root key again
// (false), as on a machine where the maker's key cannot be reached.
ZKUTIL_API void SetRootMissing(bool missing);

}  // namespace ZKReg

#endif  // ZKUTIL_REGISTRYHOOKS_H_
