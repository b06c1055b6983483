// The rules of the exchange's own private files (ZKUtil's endpoint file
// of tcp:), with their checks (zkutil/src/system/Files_win32.h), for a
// capture: made new with a security descriptor for this user alone, and an
// existing file used only when it is a regular file of this user that
// nobody else may use, checked on the open handle.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include "CaptureFile.h"
#include "Files_win32.h"
#include "Security_win32.h"

namespace QORV::Tools {

namespace {

using ZKIPC::Net::ErrorText;
using ZKIPC::Net::GrantsOnly;
using ZKIPC::Net::KindFault;
using ZKIPC::Net::OwnUser;
using ZKIPC::Net::OwnUserOnly;
using ZKIPC::Net::SameFile;
using ZKIPC::Net::SidText;

// Whether the open `handle` belongs to `user` and its security descriptor
// grants access to nobody but `user` and the system.
bool OwnAndPrivate(HANDLE handle, const std::string& user) {
  PSID owner = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &acl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = SidText(owner) == user && GrantsOnly(acl, user);
  LocalFree(descriptor);
  return ok;
}

// Why the open `handle`, opened at `path`, may not take a capture, or
// empty when it may.
std::string FaultOf(HANDLE handle, const std::string& path,
                    const std::string& user) {
  BY_HANDLE_FILE_INFORMATION file{};
  std::string fault = KindFault(handle, path, file);
  if (!fault.empty()) return fault;
  if (!OwnAndPrivate(handle, user)) {
    return "it belongs to another user, or other users may read or change it";
  }
  // Another name for it may be another user's link to a file of this
  // user's.
  if (file.nNumberOfLinks != 1) return "it has another name, a hard link";
  return "";
}

constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

// Whether the open `handle` is the file that `reading` names.
bool IsFileAt(HANDLE handle, const char* reading) {
  if (reading == nullptr) return false;
  const HANDLE other =
      CreateFileA(reading, FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFile(handle, other);
  CloseHandle(other);
  return same;
}

// The file at `path` already, checked on its handle, and emptied or wound
// to its end as `mode` says; INVALID_HANDLE_VALUE with `fault` set.
HANDLE OpenExisting(const std::string& path, CaptureMode mode,
                    const std::string& user, const char* reading,
                    std::string& fault) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, kFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    // It was there a moment ago: a link that points nowhere.
    fault = why == ERROR_FILE_NOT_FOUND ? "it is a symbolic link to nothing"
                                        : ErrorText(why);
    return handle;
  }
  fault = FaultOf(handle, path, user);
  if (fault.empty() && IsFileAt(handle, reading)) {
    fault = "it is the capture that --read reads";
  }
  LARGE_INTEGER none{};
  const DWORD from = mode == CaptureMode::Append ? FILE_END : FILE_BEGIN;
  if (fault.empty() &&
      (!SetFilePointerEx(handle, none, nullptr, from) ||
       (mode == CaptureMode::Overwrite && !SetEndOfFile(handle)))) {
    fault = ErrorText(GetLastError());
  }
  if (!fault.empty()) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// A new file at `path` with a descriptor that grants read, write and
// delete to this user alone; INVALID_HANDLE_VALUE with `fault` set, and
// `exists` when something is there.
HANDLE CreateNew(const std::string& path, std::string& fault, bool& exists) {
  OwnUserOnly security("FRFWSD");
  if (security.get() == nullptr) {
    fault = "cannot make a security descriptor";
    return INVALID_HANDLE_VALUE;
  }
  // CREATE_NEW never creates through a symbolic link.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                  security.get(), CREATE_NEW, kFlags, nullptr);
  const DWORD why = GetLastError();
  exists = handle == INVALID_HANDLE_VALUE && why == ERROR_FILE_EXISTS;
  if (handle == INVALID_HANDLE_VALUE) fault = ErrorText(why);
  return handle;
}

// What is at `path`, for the message that refuses it: what kind of thing
// when it is no regular file.
std::string WhatIsAt(const std::string& path, const std::string& user) {
  const HANDLE handle =
      CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, kFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      return "it is a symbolic link to nothing";
    }
  } else {
    const std::string fault = FaultOf(handle, path, user);
    CloseHandle(handle);
    if (fault.rfind("it is a ", 0) == 0) return fault;
  }
  return "it exists already (--overwrite or --append writes to it)";
}

}  // namespace

std::FILE* OpenCaptureForWrite(const std::string& path, CaptureMode mode,
                               std::string& error, const char* reading) {
  const std::string& user = OwnUser();
  std::string fault;
  bool exists = false;
  HANDLE handle = CreateNew(path, fault, exists);
  if (exists) {
    if (mode == CaptureMode::New) {
      fault = WhatIsAt(path, user);
    } else {
      handle = OpenExisting(path, mode, user, reading, fault);
    }
  }
  std::FILE* file = nullptr;
  if (handle != INVALID_HANDLE_VALUE) {
    const bool append = mode == CaptureMode::Append;
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                        _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
    file = fd < 0 ? nullptr : _fdopen(fd, append ? "ab" : "wb");
    if (fd < 0) {
      CloseHandle(handle);
    } else if (file == nullptr) {
      _close(fd);
    }
    if (file == nullptr) fault = "cannot make a stream of it";
  }
  if (file == nullptr) error = path + ": cannot be written: " + fault;
  return file;
}

}  // namespace QORV::Tools
