// Linux, also at -m32: the tool is built with 64-bit file offsets
// (_FILE_OFFSET_BITS=64), so files of 2 GiB and more open and measure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "Host.h"
#include "platform/CodesetMap.h"

namespace QORV::Inspect {

static_assert(sizeof(off_t) == 8, "the tool needs 64-bit file offsets");

bool RegularFileSize(std::FILE* file, std::uint64_t& size) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

void ReadStandardInputAsBytes() {}

void WriteStandardOutputAsBytes() {}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::FILE* CreateNewFile(const char* path, std::string& error) {
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
           S_IRUSR | S_IWUSR);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    error = std::string("cannot create ") + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  return file;
}

bool IsKnownCodePage(unsigned int codePage) {
  // The double-byte code pages that the library maps codesets to.
  for (unsigned int byte = 0x80; byte <= 0xFF; ++byte) {
    if (Platform::IsDoubleByteLead(codePage,
                                   static_cast<unsigned char>(byte))) {
      return true;
    }
  }
  // Code pages without lead bytes, which the library measures as every
  // code page it does not map: the ANSI and OEM code pages of Windows,
  // ISO 8859, KOI8 and UTF-8.
  static constexpr unsigned int kWithoutLeadBytes[] = {
      437,   720,   737,   775,   850,   852,   855,   857,   858,
      860,   861,   862,   863,   864,   865,   866,   869,   874,
      1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,
      20127, 20866, 21866, 28591, 28592, 28593, 28594, 28595, 28596,
      28597, 28598, 28599, 28603, 28605, 65001};
  return std::find(std::begin(kWithoutLeadBytes), std::end(kWithoutLeadBytes),
                   codePage) != std::end(kWithoutLeadBytes);
}

}  // namespace QORV::Inspect
