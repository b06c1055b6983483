// What the registry classes need of the platform: a handful of calls on
// keys named by a base key and a path below it. Paths reaching here are
// never empty and have no empty parts. Any call may throw std::bad_alloc,
// holding no handle then; keys that Create made on the way stay.
#ifndef ZKUTIL_REGISTRYBACKEND_H_
#define ZKUTIL_REGISTRYBACKEND_H_

#include "ZKUtil/Registry.h"

namespace Registry::Backend {

HKEY LocalMachine();

// Opens the key with all access, creating it and any missing key above it.
// Null on failure.
HKEY Create(HKEY base, const char* path);
// Closes a handle that Create gave. Null does nothing.
void Close(HKEY key);
bool Exists(HKEY base, const char* path);
// True when the key can be opened with `access`, once created if `create`.
bool CanOpen(HKEY base, const char* path, unsigned long access, bool create);
// Deletes the key and everything under it; a missing key is no error.
void DeleteTree(HKEY base, const char* path);

}  // namespace Registry::Backend

#endif  // ZKUTIL_REGISTRYBACKEND_H_
