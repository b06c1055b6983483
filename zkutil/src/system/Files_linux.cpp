#include "Files_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Files.h"

namespace ZKIPC::Net {

std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

std::string KindFault(const struct stat& file) {
  if (S_ISREG(file.st_mode)) return "";
  if (S_ISLNK(file.st_mode)) return "it is a symbolic link";
  if (S_ISFIFO(file.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(file.st_mode)) return "it is a socket";
  if (S_ISDIR(file.st_mode)) return "it is a folder";
  return "it is a device";
}

std::string OwnFileFault(const struct stat& file) {
  if (S_ISREG(file.st_mode)) {
    return file.st_uid == ::geteuid() ? "" : "it belongs to another user";
  }
  return KindFault(file);
}

std::string OpenFault(const std::string& path, int error,
                      std::string (*faultOf)(const struct stat&)) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) {
    std::string fault = faultOf(entry);
    if (!fault.empty()) return fault;
  }
  return ErrorText(error);
}

std::FILE* OpenRegularFile(const std::string& path, std::string& error) {
  // O_NONBLOCK: the open of a FIFO would wait for a writer.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  std::string fault;
  struct stat file {};
  if (fd < 0 || ::fstat(fd, &file) != 0) {
    fault = ErrorText(errno);
  } else {
    fault = KindFault(file);
  }
  const int flags = fault.empty() ? ::fcntl(fd, F_GETFL) : -1;
  std::FILE* stream =
      flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
          ? ::fdopen(fd, "rb")
          : nullptr;
  if (stream == nullptr) {
    if (fault.empty()) fault = ErrorText(errno);
    if (fd >= 0) ::close(fd);
    error = path + ": cannot be opened: " + fault;
  }
  return stream;
}

}  // namespace ZKIPC::Net
