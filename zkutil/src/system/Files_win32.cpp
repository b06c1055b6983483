// windows.h through it first, which the others need.
#include "Files_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <system_error>

#include "Files.h"

namespace ZKIPC::Net {

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
// target's path as the handle's: it must be the folder's own path, as the
// system resolves it, and the name.
bool OpenedAt(HANDLE handle, const std::string& path) {
  char full[MAX_PATH];
  char* name = nullptr;
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, &name);
  if (length == 0 || length >= MAX_PATH || name == nullptr) return false;
  const std::string folderPath(full, static_cast<std::size_t>(name - full));
  const HANDLE folder =
      CreateFileA(folderPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  std::string expected = FinalPathOf(folder);
  CloseHandle(folder);
  if (expected.empty()) return false;
  if (expected.back() != '\\') expected += '\\';
  expected += name;
  return lstrcmpiA(FinalPathOf(handle).c_str(), expected.c_str()) == 0;
}

// What the open `handle` is when it is no file on a disk, or no regular
// one; empty when it is one, described in `file`.
std::string TypeFault(HANDLE handle, BY_HANDLE_FILE_INFORMATION& file) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return "it is a FIFO or a socket";
    default:
      return "it is a device";
  }
  if (!GetFileInformationByHandle(handle, &file)) {
    return ErrorText(GetLastError());
  }
  if ((file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "it is a folder";
  }
  return "";
}

}  // namespace

std::string ErrorText(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION one{};
  BY_HANDLE_FILE_INFORMATION other{};
  return GetFileInformationByHandle(a, &one) &&
         GetFileInformationByHandle(b, &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh &&
         one.nFileIndexLow == other.nFileIndexLow;
}

std::string KindFault(HANDLE handle, const std::string& path,
                      BY_HANDLE_FILE_INFORMATION& file) {
  std::string fault = TypeFault(handle, file);
  if (!fault.empty()) return fault;
  if ((file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !OpenedAt(handle, path)) {
    return "it is a symbolic link";
  }
  return "";
}

std::FILE* OpenRegularFile(const std::string& path, std::string& error) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION file{};
  const std::string fault = handle == INVALID_HANDLE_VALUE
                                ? ErrorText(GetLastError())
                                : TypeFault(handle, file);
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

}  // namespace ZKIPC::Net
