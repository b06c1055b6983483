// Windows: 64-bit sizes through _fstati64, standard input switched to
// binary mode, and the code pages that the system has tables for.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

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

bool IsKnownCodePage(unsigned int codePage) {
  return IsValidCodePage(codePage) != FALSE;
}

}  // namespace QORV::Inspect
