#include "PrivateFile.h"

// windows.h (through them) before aclapi.h, which needs its types.
#include "Files_win32.h"
#include "Security_win32.h"
// clang-format off
#include <aclapi.h>
// clang-format on

#include <cstddef>
#include <cstring>

namespace ZKIPC::Net {

namespace {

// The files' descriptor: read, write and delete for this user, and no
// execute, which wine would show as execute bits of the file's mode (it
// gives the group the owner's read and execute bits whatever the
// descriptor says: 0640 with these rights, 0750 with all).
constexpr char kFileRights[] = "FRFWSD";
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the open file `handle` belongs to this process's user.
bool OwnedByThisUser(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = !OwnUser().empty() && SidText(owner) == OwnUser();
  LocalFree(descriptor);
  return own;
}

// Why the open `handle`, opened at `path`, is not a regular file of this
// user, or empty when it is.
std::string FaultOf(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION file{};
  std::string fault = KindFault(handle, path, file);
  if (!fault.empty()) return fault;
  if (!OwnedByThisUser(handle)) return "it belongs to another user";
  return "";
}

// Opens `path` as `disposition` says, never through a reparse point that
// the system shows; a handle of a regular file of this user, or
// INVALID_HANDLE_VALUE with `fault` set and `why` the system's error when
// it refused.
HANDLE OpenOwnFile(const std::string& path, DWORD access, DWORD share,
                   DWORD disposition, SECURITY_ATTRIBUTES* security,
                   std::string& fault, DWORD& why) {
  const HANDLE handle = CreateFileA(
      path.c_str(), access | READ_CONTROL, share, security, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  why = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  fault =
      handle == INVALID_HANDLE_VALUE ? ErrorText(why) : FaultOf(handle, path);
  if (handle != INVALID_HANDLE_VALUE && !fault.empty()) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Marks the open `handle` (opened with DELETE) to be removed when closed:
// the file itself, whatever its path names by then.
void RemoveWhenClosed(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                             sizeof disposition);
}

// Locks the byte at kLockOffset; false with `why` set when it cannot
// (ERROR_LOCK_VIOLATION: another process holds it).
bool LockByte(HANDLE handle, DWORD& why) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kLockOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 1, 0, &at)) {
    return true;
  }
  why = GetLastError();
  return false;
}

// PATH.lock, locked, and removed when released.
class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE handle) : handle_(handle) {}
  // Removed while locked; closing it releases the lock.
  ~WindowsFileLock() override {
    RemoveWhenClosed(handle_);
    CloseHandle(handle_);
  }

  WindowsFileLock(const WindowsFileLock&) = delete;
  WindowsFileLock& operator=(const WindowsFileLock&) = delete;

 private:
  HANDLE handle_;
};

// The open lock file `lockPath`, locked; INVALID_HANDLE_VALUE with
// `refusal` set when another process holds it or it cannot be had.
HANDLE TakeLock(const std::string& lockPath, LockRefusal& refusal) {
  OwnUserOnly security(kFileRights);
  if (security.get() == nullptr) {
    refusal.what = "cannot make a security descriptor for " + lockPath;
    return INVALID_HANDLE_VALUE;
  }
  const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
  std::string fault;
  // As on Linux: a host that stops removes its lock file while it holds
  // it, so the lock counts only on the file that the path names once it
  // is had.
  for (int attempt = 0; attempt < 16; ++attempt) {
    DWORD why = ERROR_SUCCESS;
    // Made new, or else opened as it is: never created where a symbolic
    // link points.
    HANDLE handle = OpenOwnFile(lockPath, access, kShareAll, CREATE_NEW,
                                security.get(), fault, why);
    if (why == ERROR_FILE_EXISTS) {
      handle = OpenOwnFile(lockPath, access, kShareAll, OPEN_EXISTING, nullptr,
                           fault, why);
      if (why == ERROR_FILE_NOT_FOUND) {
        // Gone since, or a symbolic link to nothing.
        fault = "it is a symbolic link to nothing";
        continue;
      }
    }
    if (handle == INVALID_HANDLE_VALUE) break;
    if (!LockByte(handle, why)) {
      char pid[32] = {};
      DWORD got = 0;
      OVERLAPPED start{};
      if (!ReadFile(handle, pid, sizeof pid - 1, &got, &start)) got = 0;
      CloseHandle(handle);
      if (why == ERROR_LOCK_VIOLATION) {
        refusal.heldElsewhere = true;
        refusal.what = HolderOf(pid, got);
      } else {
        refusal.what = "cannot lock " + lockPath + ": " + ErrorText(why);
      }
      return INVALID_HANDLE_VALUE;
    }
    FILE_STANDARD_INFO standard{};
    const HANDLE named =
        CreateFileA(lockPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool held =
        named != INVALID_HANDLE_VALUE && SameFile(handle, named) &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                     sizeof standard) &&
        !standard.DeletePending;
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
    if (held) return handle;
    CloseHandle(handle);
    fault = "it keeps changing";
  }
  refusal.what = "cannot use " + lockPath + ": " + fault;
  return INVALID_HANDLE_VALUE;
}

// A new file at `path` for writing, with this user's descriptor. A file of
// this user there is one that a host left when it died while writing, and
// is replaced; anything else there is refused.
HANDLE CreateNewFile(const std::string& path, std::string& fault) {
  OwnUserOnly security(kFileRights);
  if (security.get() == nullptr) {
    fault = "cannot make a security descriptor";
    return INVALID_HANDLE_VALUE;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD why = ERROR_SUCCESS;
    const HANDLE handle = OpenOwnFile(path, GENERIC_WRITE | DELETE, 0,
                                      CREATE_NEW, security.get(), fault, why);
    if (why != ERROR_FILE_EXISTS) return handle;
    const HANDLE stale = OpenOwnFile(path, DELETE, kShareAll, OPEN_EXISTING,
                                     nullptr, fault, why);
    if (stale == INVALID_HANDLE_VALUE) {
      if (why == ERROR_FILE_NOT_FOUND) {
        fault = "it is a symbolic link to nothing";
      }
      return INVALID_HANDLE_VALUE;
    }
    RemoveWhenClosed(stale);
    CloseHandle(stale);
  }
  fault = ErrorText(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// Moves the open file `handle` to `path`, over what is there: this file,
// whatever the name it was made at names by then.
bool MoveOpenFile(HANDLE handle, const std::string& path) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (length <= 0) return false;
  // FILE_RENAME_INFO ends in the name, in place of its one WCHAR.
  std::string buffer(sizeof(FILE_RENAME_INFO) +
                         static_cast<std::size_t>(length) * sizeof(WCHAR),
                     '\0');
  FILE_RENAME_INFO header{};
  header.ReplaceIfExists = TRUE;
  header.FileNameLength =
      static_cast<DWORD>(length - 1) * static_cast<DWORD>(sizeof(WCHAR));
  std::memcpy(buffer.data(), &header, offsetof(FILE_RENAME_INFO, FileName));
  auto* name = reinterpret_cast<WCHAR*>(buffer.data() +
                                        offsetof(FILE_RENAME_INFO, FileName));
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, name, length);
  return SetFileInformationByHandle(handle, FileRenameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Whether the security descriptor of the open file `handle` grants access
// to anyone but this user and the system.
bool OthersMayUse(HANDLE handle) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, &acl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const bool others = !GrantsOnly(acl, OwnUser());
  LocalFree(descriptor);
  return others;
}

}  // namespace

std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   LockRefusal& refusal) {
  const HANDLE handle = TakeLock(path + ".lock", refusal);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // For the message of a second host.
  const std::string pid = std::to_string(GetCurrentProcessId());
  DWORD written = 0;
  OVERLAPPED start{};
  if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0 &&
      SetEndOfFile(handle)) {
    WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written,
              &start);
  }
  return std::make_unique<WindowsFileLock>(handle);
}

bool WritePrivateFile(const std::string& path, const std::string& content,
                      std::string& error) {
  // A file beside it, moved over it once whole; the move keeps the new
  // file's security descriptor.
  const std::string temporary = path + ".new";
  std::string fault;
  const HANDLE handle = CreateNewFile(temporary, fault);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot make " + temporary + ": " + fault;
    return false;
  }
  DWORD written = 0;
  const bool wrote =
      WriteFile(handle, content.data(), static_cast<DWORD>(content.size()),
                &written, nullptr) &&
      written == content.size();
  if (!wrote || !MoveOpenFile(handle, path)) {
    error = "cannot write " + path + ": " + ErrorText(GetLastError());
    RemoveWhenClosed(handle);
    CloseHandle(handle);
    return false;
  }
  CloseHandle(handle);
  return true;
}

bool ReadPrivateFile(const std::string& path, std::size_t limit,
                     std::string& content, std::string& error) {
  std::string fault;
  DWORD why = ERROR_SUCCESS;
  const HANDLE handle = OpenOwnFile(path, GENERIC_READ, kShareAll,
                                    OPEN_EXISTING, nullptr, fault, why);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot read " + path + ": " + fault;
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) {
    fault = ErrorText(GetLastError());
  } else if (OthersMayUse(handle)) {
    fault = "other users may read or change it";
  } else if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    fault = "it is longer than " + std::to_string(limit) + " bytes";
  } else {
    content.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!content.empty() &&
        !ReadFile(handle, content.data(), static_cast<DWORD>(content.size()),
                  &got, nullptr)) {
      fault = ErrorText(GetLastError());
    }
    content.resize(got);
  }
  CloseHandle(handle);
  if (!fault.empty()) {
    error = "cannot use " + path + ": " + fault;
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) {
  // Opened and checked first: wine's DeleteFile removes what a symbolic
  // link points to.
  std::string fault;
  DWORD why = ERROR_SUCCESS;
  const HANDLE handle =
      OpenOwnFile(path, DELETE, kShareAll, OPEN_EXISTING, nullptr, fault, why);
  if (handle == INVALID_HANDLE_VALUE) return;
  RemoveWhenClosed(handle);
  CloseHandle(handle);
}

}  // namespace ZKIPC::Net
