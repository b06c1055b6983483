// The probes of the registry's test build, set by the hooks of
// RegistryHooks.h. Only zkutil_testing compiles this file, in place of
// RegistryProbes.cpp: the shipped library holds neither the hooks nor their
// state.
#include "RegistryHooks.h"

#include <atomic>

#include "RegistryProbes.h"

namespace {

std::atomic<Registry::SubkeyObserver> g_destructionObserver{nullptr};
std::atomic<bool> g_rootMissing{false};

}  // namespace

namespace Registry {

namespace Probes {

void SubkeyDestroyed(const Subkey* key) {
  SubkeyObserver observer = g_destructionObserver.load();
  if (observer != nullptr) observer(key);
}

bool RootMissing() { return g_rootMissing.load(); }

}  // namespace Probes

SubkeyObserver SetDestructionObserver(SubkeyObserver observer) {
  return g_destructionObserver.exchange(observer);
}

}  // namespace Registry

namespace ZKReg {

void SetRootMissing(bool missing) { g_rootMissing.store(missing); }

}  // namespace ZKReg
