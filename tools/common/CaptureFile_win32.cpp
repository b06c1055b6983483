// The rules of the exchange's own private files (ZKUtil's endpoint file
// of tcp:), for a capture: made new with a security descriptor for this
// user alone, and an existing file used only when it is a regular file of
// this user that nobody else may use, checked on the open handle.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstring>
#include <system_error>

#include "CaptureFile.h"

namespace QORV::Tools {

namespace {

std::string ErrorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// `sid` as text; empty when it cannot be converted.
std::string SidText(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "";
  std::string converted(text);
  LocalFree(text);
  return converted;
}

// This process's user as text; empty when it cannot be read.
std::string OwnUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::string buffer(length, '\0');
  std::string sid;
  if (length != 0 &&
      GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
    TOKEN_USER user;
    std::memcpy(&user, buffer.data(), sizeof user);
    sid = SidText(user.User.Sid);
  }
  CloseHandle(token);
  return sid;
}

// The path of the open `handle` as the system resolves it, without the
// "\\?\" before it; empty when it cannot be had.
std::string FinalPathOf(HANDLE handle) {
  char path[2 * MAX_PATH];
  const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path,
                                                 FILE_NAME_NORMALIZED);
  if (length == 0 || length >= sizeof path) return "";
  const std::string final(path, length);
  return final.rfind("\\\\?\\", 0) == 0 ? final.substr(4) : final;
}

// Whether `handle`, opened at `path`, is the entry that `path` names rather
// than what a symbolic link there points to. Wine follows a Unix symbolic
// link whatever the flags and shows no reparse point, but gives the
// target's path as the handle's.
bool OpenedAt(HANDLE handle, const std::string& path) {
  char full[MAX_PATH];
  char* name = nullptr;
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, &name);
  if (length == 0 || length >= MAX_PATH || name == nullptr) return false;
  const std::string folderPath(full, static_cast<std::size_t>(name - full));
  const HANDLE folder =
      CreateFileA(folderPath.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  std::string expected = FinalPathOf(folder);
  CloseHandle(folder);
  if (expected.empty()) return false;
  if (expected.back() != '\\') expected += '\\';
  expected += name;
  return lstrcmpiA(FinalPathOf(handle).c_str(), expected.c_str()) == 0;
}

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
  // No list at all grants everyone everything.
  bool ok = !user.empty() && SidText(owner) == user && acl != nullptr;
  for (DWORD i = 0; ok && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    ACE_HEADER header{};
    if (GetAce(acl, i, &entry)) std::memcpy(&header, entry, sizeof header);
    if (entry != nullptr && (header.AceType == ACCESS_DENIED_ACE_TYPE ||
                             (header.AceFlags & INHERIT_ONLY_ACE) != 0)) {
      continue;
    }
    const std::string who =
        entry != nullptr && header.AceType == ACCESS_ALLOWED_ACE_TYPE
            ? SidText(static_cast<unsigned char*>(entry) +
                      offsetof(ACCESS_ALLOWED_ACE, SidStart))
            : "";
    ok = who == user || who == "S-1-5-18";
  }
  LocalFree(descriptor);
  return ok;
}

// Why the open `handle`, opened at `path`, may not take a capture, or
// empty when it may.
std::string FaultOf(HANDLE handle, const std::string& path,
                    const std::string& user) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return "it is a FIFO or a socket";
    default:
      return "it is a device";
  }
  BY_HANDLE_FILE_INFORMATION file{};
  if (!GetFileInformationByHandle(handle, &file)) {
    return ErrorText(GetLastError());
  }
  if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "it is a folder";
  }
  if ((file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !OpenedAt(handle, path)) {
    return "it is a symbolic link";
  }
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
  BY_HANDLE_FILE_INFORMATION one{};
  BY_HANDLE_FILE_INFORMATION two{};
  const bool same = GetFileInformationByHandle(handle, &one) &&
                    GetFileInformationByHandle(other, &two) &&
                    one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
                    one.nFileIndexHigh == two.nFileIndexHigh &&
                    one.nFileIndexLow == two.nFileIndexLow;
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
// delete to `user` alone; INVALID_HANDLE_VALUE with `fault` set, and
// `exists` when something is there.
HANDLE CreateNew(const std::string& path, const std::string& user,
                 std::string& fault, bool& exists) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::string sddl = "D:P(A;;FRFWSD;;;" + user + ")";
  if (user.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    fault = "cannot make a security descriptor";
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW never creates through a symbolic link.
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                  &security, CREATE_NEW, kFlags, nullptr);
  const DWORD why = GetLastError();
  LocalFree(descriptor);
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
  const std::string user = OwnUser();
  std::string fault;
  bool exists = false;
  HANDLE handle = CreateNew(path, user, fault, exists);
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

std::FILE* OpenCaptureForRead(const std::string& path, std::string& error) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string fault;
  BY_HANDLE_FILE_INFORMATION file{};
  if (handle == INVALID_HANDLE_VALUE) {
    fault = ErrorText(GetLastError());
  } else if (GetFileType(handle) == FILE_TYPE_PIPE) {
    fault = "it is a FIFO or a socket";
  } else if (GetFileType(handle) != FILE_TYPE_DISK) {
    fault = "it is a device";
  } else if (!GetFileInformationByHandle(handle, &file)) {
    fault = ErrorText(GetLastError());
  } else if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fault = "it is a folder";
  }
  const int fd = fault.empty()
                     ? _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                       _O_RDONLY | _O_BINARY)
                     : -1;
  std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "rb");
  if (stream == nullptr) {
    if (fd >= 0) {
      _close(fd);
    } else if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
    error = path + ": cannot be opened: " +
            (fault.empty() ? std::string("no stream for it") : fault);
  }
  return stream;
}

}  // namespace QORV::Tools
