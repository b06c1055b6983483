// Windows: 64-bit sizes through _fstati64, standard input and output
// switched to binary mode, and the code pages that the system has tables
// for.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "Host.h"

namespace QORV::Inspect {

bool RegularFileSize(std::FILE* file, std::uint64_t& size) {
  struct _stati64 status {};
  if (_fstati64(_fileno(file), &status) != 0 ||
      (status.st_mode & _S_IFMT) != _S_IFREG) {
    return false;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

void ReadStandardInputAsBytes() { _setmode(_fileno(stdin), _O_BINARY); }

void WriteStandardOutputAsBytes() { _setmode(_fileno(stdout), _O_BINARY); }

bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::FILE* CreateNewFile(const char* path, std::string& error) {
  // _O_EXCL fails on any name that exists, a link included; the file
  // takes the folder's permissions, which keep others out when the folder
  // does.
  const int fd =
      _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
            _S_IREAD | _S_IWRITE);
  std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (file == nullptr) {
    error = std::string("cannot create ") + path + ": " + std::strerror(errno);
    if (fd >= 0) _close(fd);
  }
  return file;
}

bool IsKnownCodePage(unsigned int codePage) {
  return IsValidCodePage(codePage) != FALSE;
}

}  // namespace QORV::Inspect
