/*
 * Gives a tcp: host on Windows its random bytes, its lock and its private files. Access is settled
 * when a file is created, by the descriptor that OwnUserOnly hands to CreateFileA, and checked on
 * reading, by comparing the owner's SID with OwnUser. The functions share no state and report
 * failures as text in `error`. The reading and writing functions close their own handle on each
 * path; the lock's handle passes to the object that LockFile returns.
 */
#include "PrivateFile.h"

// windows.h (through it) before bcrypt.h, which needs its types.
#include "Security_win32.h"
// clang-format off
#include <bcrypt.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <system_error>

#include "Endpoint.h"

namespace ZKIPC::Net {

namespace {

std::string ErrorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// PATH.lock, open for this process alone and deleted when closed.
class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE handle) : handle_(handle) {}
  // Closing is the whole release: the file was opened to be deleted on close, so the system
  // removes it here, and also when the process ends without running this destructor.
  ~WindowsFileLock() override { CloseHandle(handle_); }

  WindowsFileLock(const WindowsFileLock&) = delete;
  WindowsFileLock& operator=(const WindowsFileLock&) = delete;

 private:
  HANDLE handle_;
};

// Whether the open file `handle` belongs to this process's user.
bool OwnedByThisUser(HANDLE handle) {
  // `owner` will point into `descriptor`, so it is not freed itself, and the descriptor must live
  // until the SID has become text.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  char* text = nullptr;
  // A failed conversion or an unknown SID of this process counts as not owned, so a file in doubt
  // is refused.
  const bool own = owner != nullptr && ConvertSidToStringSidA(owner, &text) &&
                   !OwnUser().empty() && OwnUser() == text;
  if (text != nullptr) LocalFree(text);
  LocalFree(descriptor);
  return own;
}

}  // namespace

bool RandomBytes(unsigned char* out, std::size_t size, std::string& error) {
  const NTSTATUS status = BCryptGenRandom(
      nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // An NTSTATUS is an error when negative; zero is success.
  if (status < 0) {
    error = "BCryptGenRandom failed";
    return false;
  }
  return true;
}

std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   const std::string& endpoint,
                                   std::string& error) {
  const std::string lockPath = path + ".lock";
  OwnUserOnly security;
  // Share mode 0 is the lock: while this handle is open, another CreateFileA on the path fails.
  // OPEN_ALWAYS also takes a file that is already there, so a leftover one does not keep a host
  // out.
  const HANDLE handle = CreateFileA(
      lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.get(),
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    // Windows also denies access to a file whose deletion is pending, so both codes are reported
    // as an endpoint served elsewhere.
    error = why == ERROR_SHARING_VIOLATION || why == ERROR_ACCESS_DENIED
                ? ServedElsewhere(endpoint)
                : EndpointError(endpoint, "cannot open " + lockPath + ": " +
                                              ErrorText(why));
    return nullptr;
  }
  return std::make_unique<WindowsFileLock>(handle);
}

bool WritePrivateFile(const std::string& path, const std::string& content,
                      std::string& error) {
  // A file beside it, moved over it once whole; the move keeps the new
  // file's security descriptor.
  const std::string temporary = path + ".new";
  OwnUserOnly security;
  // With a null descriptor CreateFileA would give the file default rights, so this stops before
  // the content reaches the disk.
  if (security.get() == nullptr) {
    error = "cannot make a security descriptor for " + path;
    return false;
  }
  const HANDLE handle =
      CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, security.get(),
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot make " + temporary + ": " + ErrorText(GetLastError());
    return false;
  }
  DWORD written = 0;
  const BOOL wrote =
      WriteFile(handle, content.data(), static_cast<DWORD>(content.size()),
                &written, nullptr);
  // Read before CloseHandle, which may replace the last error.
  const DWORD why = GetLastError();
  CloseHandle(handle);
  if (!wrote || written != content.size()) {
    error = "cannot write " + temporary + ": " + ErrorText(why);
    DeleteFileA(temporary.c_str());
    return false;
  }
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    error = "cannot write " + path + ": " + ErrorText(GetLastError());
    DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

bool ReadPrivateFile(const std::string& path, std::size_t limit,
                     std::string& content, std::string& error) {
  // Sharing only for reading keeps others from opening the file to write, so the size checked
  // below still holds when the content is read.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot read " + path + ": " + ErrorText(GetLastError());
    return false;
  }
  LARGE_INTEGER size{};
  std::string fault;
  if (!GetFileSizeEx(handle, &size)) {
    fault = ErrorText(GetLastError());
  } else if (!OwnedByThisUser(handle)) {
    fault = "it belongs to another user";
  } else if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    fault = "it is longer than " + std::to_string(limit) + " bytes";
  } else {
    content.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // An empty file skips ReadFile and succeeds with empty content, as `got` stays 0.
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

void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }

}  // namespace ZKIPC::Net
