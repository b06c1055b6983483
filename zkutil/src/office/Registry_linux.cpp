// Linux: no system registry, so one tree of keys per process, behind one
// lock. A handle shares ownership of its key, so a deleted key lives on,
// marked deleted, while a handle to it is open.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "RegistryBackend.h"

namespace {

// Key names compare as the system registry compares them: ASCII letters
// without regard to case.
struct NameLess {
  static char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char x = Fold(a[i]);
      const char y = Fold(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct Node {
  std::map<std::string, std::shared_ptr<Node>, NameLess> children;
  bool deleted = false;
};

// As on Windows, one part of a path holds at most 255 characters.
constexpr std::size_t kMaxNameLength = 255;

std::vector<std::string> SplitPath(const char* path) {
  std::vector<std::string> parts(1);
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\') {
      parts.emplace_back();
    } else {
      parts.back() += *c;
    }
  }
  return parts;
}

bool AllPartsFit(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
    return part.size() <= kMaxNameLength;
  });
}

void MarkDeleted(Node& node) {
  node.deleted = true;
  for (auto& child : node.children) MarkDeleted(*child.second);
}

}  // namespace

struct HKEY__ {
  std::shared_ptr<Node> node;
};

namespace {

struct Tree {
  std::mutex mutex;
  HKEY__ localMachine{std::make_shared<Node>()};
};

// Never destroyed: keys may still be closed by destructors that run at
// exit.
Tree& TheTree() {
  static Tree* tree = new Tree;
  return *tree;
}

// The key at `parts` below `base`, or null. REQUIRES: the tree's lock.
std::shared_ptr<Node> Find(HKEY base, const std::vector<std::string>& parts) {
  std::shared_ptr<Node> node = base->node;
  for (const std::string& part : parts) {
    if (node->deleted) return nullptr;
    auto child = node->children.find(part);
    if (child == node->children.end()) return nullptr;
    node = child->second;
  }
  return node->deleted ? nullptr : node;
}

}  // namespace

namespace Registry::Backend {

HKEY LocalMachine() { return &TheTree().localMachine; }

HKEY Create(HKEY base, const char* path) {
  if (base == nullptr) return nullptr;
  const std::vector<std::string> parts = SplitPath(path);
  if (!AllPartsFit(parts)) return nullptr;
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<Node> node = base->node;
  for (const std::string& part : parts) {
    if (node->deleted) return nullptr;
    auto child = node->children.find(part);
    if (child == node->children.end()) {
      // The new key is made before it is linked in, so that running out of
      // memory leaves no empty entry in the tree.
      child = node->children.emplace(part, std::make_shared<Node>()).first;
    }
    node = child->second;
  }
  return new (std::nothrow) HKEY__{node};
}

void Close(HKEY key) {
  if (key == &TheTree().localMachine) return;
  delete key;
}

bool Exists(HKEY base, const char* path) {
  if (base == nullptr) return false;
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return Find(base, SplitPath(path)) != nullptr;
}

bool CanOpen(HKEY base, const char* path, unsigned long, bool create) {
  // The tree knows no rights: every key there may be opened in every way.
  if (!create) return Exists(base, path);
  HKEY key = Create(base, path);
  Close(key);
  return key != nullptr;
}

void DeleteTree(HKEY base, const char* path) {
  if (base == nullptr) return;
  std::vector<std::string> parts = SplitPath(path);
  const std::string last = parts.back();
  parts.pop_back();
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  std::shared_ptr<Node> parent = Find(base, parts);
  if (parent == nullptr) return;
  auto child = parent->children.find(last);
  if (child == parent->children.end()) return;
  MarkDeleted(*child->second);
  parent->children.erase(child);
}

}  // namespace Registry::Backend
