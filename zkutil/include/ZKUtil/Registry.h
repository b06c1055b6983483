/// @file
/// Registry side of the utility library: keys named by their path from a
/// root key, opened, queried and deleted on demand.
///
/// A key object only names a key; it holds a handle only between Open and
/// Close. Paths are built from the names of the keys above it, joined by
/// '\', below the root key's hive. On Windows the keys are the system
/// registry's. Elsewhere this stand-in keeps one tree of keys per process,
/// empty at start, that behaves the same way: names compare without regard
/// to ASCII case, a part of a path holds at most 255 characters, opening
/// creates what is missing, deleting takes the subkeys with it, and a handle
/// stays valid (on a key that no longer exists) when its key is deleted. The
/// tree knows no access rights: every key there opens with any.
///
/// Thread safety: the registry itself (the system's, or the process's tree)
/// may be used from any thread. One key object is not to be opened or
/// closed from two threads at once.
#ifndef ZKUTIL_REGISTRY_H_
#define ZKUTIL_REGISTRY_H_

#include <string>

#include "ZKUtil/Export.h"

struct HKEY__;  // NOLINT(bugprone-reserved-identifier): the name <windows.h>
                // uses
/// An open registry key. On Windows this is the very type that
/// `<windows.h>` declares, so handles pass to the system's registry calls
/// unchanged; on other platforms the stand-in's own handle type, which it
/// never defines for callers.
typedef HKEY__* HKEY;  // NOLINT(modernize-use-using): as <windows.h> has it

namespace Registry {

class RootKey;

// Access rights for QueryAccess, with the values of the system's KEY_*.
constexpr unsigned long kQueryValue = 0x0001;  ///< KEY_QUERY_VALUE
constexpr unsigned long kSetValue = 0x0002;    ///< KEY_SET_VALUE
constexpr unsigned long kRead = 0x20019;       ///< KEY_READ
constexpr unsigned long kWrite = 0x20006;      ///< KEY_WRITE
constexpr unsigned long kAllAccess = 0xF003F;  ///< KEY_ALL_ACCESS

/// The predefined key HKEY_LOCAL_MACHINE (on Windows exactly that value).
ZKUTIL_API HKEY LocalMachineHive();

/// Anything in the registry that lies under a root key.
class ZKUTIL_API Item {
 public:
  /// The root key this item lies under; null when it lies under none.
  virtual RootKey* Root() = 0;

 protected:
  Item() = default;
  /// Items copy as plain values; only the classes derived from Item copy.
  Item(const Item&) = default;
  /// Items assign as plain values; only the classes derived from Item do.
  Item& operator=(const Item&) = default;
  ~Item() = default;
};

/// A key that other keys may lie under: a root key or a subkey. It has a
/// parent (none for a root key) and a name, both borrowed.
class ZKUTIL_API Key : public Item {
 public:
  /// The key this one lies under; null for a root key and for a subkey made
  /// on no parent.
  Key* Parent() const { return parent_; }
  /// The last part of the key's path; a root key's whole path below its
  /// hive.
  const char* Name() const { return name_; }

 protected:
  /// The key `name` under `parent` (null for a root key); both borrowed.
  Key(Key* parent, const char* name);
  /// Names the same key under the same parent.
  Key(const Key& other) = default;
  /// Names the key that `other` names.
  Key& operator=(const Key& other) = default;
  ~Key() = default;

 private:
  Key* parent_;
  const char* name_;
};

/// A fixed key that trees of subkeys grow from: the key at `path` (parts
/// joined by '\', or empty for the hive itself) under the predefined key
/// `hive`. Both are borrowed and must outlive the object.
class ZKUTIL_API RootKey : public Key {
 public:
  /// The key at `path` under the predefined key `hive`.
  RootKey(HKEY hive, const char* path);
  RootKey(const RootKey& other) = delete;
  RootKey& operator=(const RootKey& other) = delete;
  virtual ~RootKey();

  /// Returns this key.
  RootKey* Root() override;

  /// The predefined key that this one lies under.
  HKEY Hive() const { return hive_; }

 private:
  HKEY hive_;
};

/// The key `name` under a parent key. The name (and so the key) is fixed at
/// construction; both are borrowed and must outlive the object.
///
/// A subkey on a null parent, on a parent under no root, or with a name that
/// is null, empty, or that starts, ends or doubles a '\', names a key that
/// exists nowhere: Open gives null, the queries give 0, Delete does nothing.
///
/// A copy names the same key and starts closed; the handle stays with the
/// original. The destructor closes what is open.
///
/// Only Path() throws (std::bad_alloc, when memory runs out). The other
/// calls take running out of memory as a failure like any other: Open gives
/// null, the queries give 0, and Delete may leave the key as it was.
class ZKUTIL_API Subkey : public Key {
 public:
  /// The key `name` under `parent`; both borrowed (see above for the
  /// names that make a key that exists nowhere).
  Subkey(Key* parent, const char* name);
  /// Names the same key, and starts closed.
  Subkey(const Subkey& other);
  Subkey& operator=(const Subkey& other) = delete;

  /// Returns the parent's root key, or null.
  RootKey* Root() override;

  /// Deletes the key with everything under it. A handle that is open stays
  /// open, on a key that no longer exists: Close it.
  virtual void Delete() const;
  /// Returns 1 when the key exists, else 0.
  virtual unsigned long QueryExists() const;

  virtual ~Subkey();

  /// Opens the key with all access, creating it and any missing key above
  /// it, and returns the handle, which the key keeps until Close. A key that
  /// is open already returns the handle it holds. Null on failure.
  virtual HKEY Open();
  /// Closes the handle, if any.
  virtual void Close();
  /// Returns `access` (a mask of the access rights above) when the key can
  /// be opened with those rights, else 0. With `create`, a missing key is
  /// created first. Opens and closes a handle of its own; the key's own
  /// handle is left as it is.
  virtual unsigned long QueryAccess(unsigned long access, bool create) const;

  /// The handle that Open gave, null when closed.
  HKEY Handle() const { return handle_; }
  /// The key's path below its root's hive, parts joined by '\'; empty when
  /// it names a key that exists nowhere (see above).
  std::string Path() const;

 private:
  HKEY handle_;
};

}  // namespace Registry

namespace ZKReg {

namespace Detail {
/// A class template's static member is one object in the program in every
/// standard from C++11 on, as an inline variable is in C++17.
template <typename Unused = void>
struct KeyPaths {
  static constexpr char kMaker[] = "SOFTWARE\\ZKUtil";  ///< the path
};
#if __cplusplus < 201703L
template <typename Unused>
constexpr char KeyPaths<Unused>::kMaker[];
#endif
}  // namespace Detail

/// The path of the maker's root key below HKEY_LOCAL_MACHINE.
static constexpr const char (&kMakerKeyPath)[sizeof "SOFTWARE\\ZKUtil"] =
    Detail::KeyPaths<>::kMaker;

/// The maker's root key: kMakerKeyPath under HKEY_LOCAL_MACHINE.
class ZKUTIL_API RootKey : public Registry::RootKey {
 public:
  RootKey();
  RootKey(const RootKey&) = delete;
  RootKey& operator=(const RootKey&) = delete;
  ~RootKey() override;
};

/// The maker's root key in HKEY_LOCAL_MACHINE, one object for the process
/// that the library owns; null where the maker's key cannot be reached.
ZKUTIL_API RootKey* LocalMachineRoot();

}  // namespace ZKReg

#endif  // ZKUTIL_REGISTRY_H_
