#include "ZKUtil/Registry.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "RegistryBackend.h"
#include "RegistryProbes.h"

namespace Registry {

namespace {

// A name that adds at least one part to a path and no empty one.
bool IsKeyName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const std::size_t length = std::strlen(name);
  if (name[0] == '\\' || name[length - 1] == '\\') return false;
  return std::strstr(name, "\\\\") == nullptr;
}

// A root key's path may also be empty: the hive itself.
bool IsRootPath(const char* path) {
  return path == nullptr || path[0] == '\0' || IsKeyName(path);
}

// Runs `call`, which builds the key's path and so may run out of memory,
// and gives `failed` when it does: the calls below answer failure through
// their result, never by throwing.
template <typename Result, typename Call>
Result OrOnNoMemory(Result failed, Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}

}  // namespace

HKEY LocalMachineHive() { return Backend::LocalMachine(); }

Key::Key(Key* parent, const char* name) : parent_(parent), name_(name) {}

RootKey::RootKey(HKEY hive, const char* path)
    : Key(nullptr, path), hive_(hive) {}
RootKey::~RootKey() = default;

RootKey* RootKey::Root() { return this; }

Subkey::Subkey(Key* parent, const char* name)
    : Key(parent, name), handle_(nullptr) {}

// The handle is the original's alone: two objects closing one handle would
// close it twice.
Subkey::Subkey(const Subkey& other) : Key(other), handle_(nullptr) {}

Subkey::~Subkey() {
  Probes::SubkeyDestroyed(this);
  Backend::Close(handle_);
}

RootKey* Subkey::Root() {
  return Parent() == nullptr ? nullptr : Parent()->Root();
}

std::string Subkey::Path() const {
  RootKey* root = Parent() == nullptr ? nullptr : Parent()->Root();
  if (root == nullptr || root->Hive() == nullptr || !IsRootPath(root->Name())) {
    return std::string();
  }
  std::vector<const char*> parts;  // from this key up, the root's excluded
  for (const Key* key = this; key != root; key = key->Parent()) {
    if (key == nullptr || !IsKeyName(key->Name())) return std::string();
    parts.push_back(key->Name());
  }
  std::string path = root->Name() == nullptr ? "" : root->Name();
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!path.empty()) path += '\\';
    path += *part;
  }
  return path;
}

void Subkey::Delete() const {
  OrOnNoMemory(false, [this] {
    const std::string path = Path();
    if (path.empty()) return false;
    Backend::DeleteTree(Parent()->Root()->Hive(), path.c_str());
    return true;
  });
}

unsigned long Subkey::QueryExists() const {
  return OrOnNoMemory(0ul, [this] {
    const std::string path = Path();
    if (path.empty()) return 0ul;
    return Backend::Exists(Parent()->Root()->Hive(), path.c_str()) ? 1ul : 0ul;
  });
}

HKEY Subkey::Open() {
  if (handle_ != nullptr) return handle_;
  handle_ = OrOnNoMemory(HKEY(nullptr), [this] {
    const std::string path = Path();
    if (path.empty()) return HKEY(nullptr);
    return Backend::Create(Parent()->Root()->Hive(), path.c_str());
  });
  return handle_;
}

void Subkey::Close() {
  Backend::Close(handle_);
  handle_ = nullptr;
}

unsigned long Subkey::QueryAccess(unsigned long access, bool create) const {
  return OrOnNoMemory(0ul, [this, access, create] {
    const std::string path = Path();
    if (path.empty()) return 0ul;
    return Backend::CanOpen(Parent()->Root()->Hive(), path.c_str(), access,
                            create)
               ? access
               : 0ul;
  });
}

}  // namespace Registry

namespace ZKReg {

RootKey::RootKey()
    : Registry::RootKey(Registry::LocalMachineHive(), kMakerKeyPath) {}
RootKey::~RootKey() = default;

RootKey* LocalMachineRoot() {
  if (Registry::Probes::RootMissing()) return nullptr;
  static RootKey root;
  return &root;
}

}  // namespace ZKReg
