// Two points where the registry's test build watches and steers it. The
// shipped library links RegistryProbes.cpp, where they do nothing; the test
// build (zkutil_testing) links RegistryHooks.cpp instead, where the hooks of
// RegistryHooks.h set them. Neither is exported.
#ifndef ZKUTIL_REGISTRYPROBES_H_
#define ZKUTIL_REGISTRYPROBES_H_

#include "ZKUtil/Registry.h"

namespace Registry::Probes {

// Every Subkey destructor calls it with its key before it closes anything.
void SubkeyDestroyed(const Subkey* key);
// When true, ZKReg::LocalMachineRoot() gives null.
bool RootMissing();

}  // namespace Registry::Probes

#endif  // ZKUTIL_REGISTRYPROBES_H_
