// Windows: the system registry, through its wide-character calls. Paths
// come in the ANSI code page and are converted as the ANSI calls would
// convert them; those calls themselves are not used because wine's limit
// the whole path to 260 characters.
#include <windows.h>

#include <string>

#include "RegistryBackend.h"

namespace {

// Empty when `path` does not convert.
std::wstring Wide(const char* path) {
  const int length =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, &wide[0],
                          length) != length) {
    return std::wstring();
  }
  wide.resize(static_cast<std::size_t>(length - 1));  // the terminator
  return wide;
}

LONG OpenKey(HKEY base, const std::wstring& path, REGSAM access, bool create,
             HKEY* key) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  return create ? RegCreateKeyExW(base, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, access, nullptr, key,
                                  nullptr)
                : RegOpenKeyExW(base, path.c_str(), 0, access, key);
}

}  // namespace

namespace Registry::Backend {

HKEY LocalMachine() { return HKEY_LOCAL_MACHINE; }

HKEY Create(HKEY base, const char* path) {
  HKEY key = nullptr;
  return OpenKey(base, Wide(path), KEY_ALL_ACCESS, true, &key) == ERROR_SUCCESS
             ? key
             : nullptr;
}

void Close(HKEY key) {
  if (key != nullptr) RegCloseKey(key);
}

bool Exists(HKEY base, const char* path) {
  HKEY key = nullptr;
  const LONG status = OpenKey(base, Wide(path), KEY_QUERY_VALUE, false, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  // A key that refuses us is there all the same.
  return status == ERROR_SUCCESS || status == ERROR_ACCESS_DENIED;
}

bool CanOpen(HKEY base, const char* path, unsigned long access, bool create) {
  HKEY key = nullptr;
  if (OpenKey(base, Wide(path), access, create, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

void DeleteTree(HKEY base, const char* path) {
  const std::wstring wide = Wide(path);
  if (!wide.empty()) RegDeleteTreeW(base, wide.c_str());
}

}  // namespace Registry::Backend
