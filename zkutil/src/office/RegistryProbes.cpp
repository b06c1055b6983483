// The shipped library's probes: nothing watches a key's end, and the maker's
// root key is always there.
#include "RegistryProbes.h"

namespace Registry::Probes {

void SubkeyDestroyed(const Subkey* /*key*/) {}

bool RootMissing() { return false; }

}  // namespace Registry::Probes
