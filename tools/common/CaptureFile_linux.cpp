#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CaptureFile.h"
#include "Files_linux.h"

namespace QORV::Tools {

namespace {

using ZKIPC::Net::ErrorText;
using ZKIPC::Net::KindFault;
using ZKIPC::Net::OpenFault;
using ZKIPC::Net::OwnFileFault;

// Why the open `file` may not take a capture, or empty when it may.
std::string FaultOf(const struct stat& file) {
  std::string fault = OwnFileFault(file);
  if (!fault.empty()) return fault;
  // Whoever may read it, or opened it while they could, would read every
  // message.
  if ((file.st_mode & 077) != 0) return "other users may read or change it";
  // Another name for it may be another user's link to a file of this
  // user's (where the system lets users link to files not their own).
  if (file.st_nlink != 1) return "it has another name, a hard link";
  return "";
}

// The file that is at `path` already, checked on its open descriptor, and
// emptied or wound to its end as `mode` says; -1 with `fault` set.
int OpenExisting(const std::string& path, CaptureMode mode, const char* reading,
                 std::string& fault) {
  // O_NONBLOCK: a FIFO without a reader, or a device, must not hold the
  // open; what it opened is refused below anyway.
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        (mode == CaptureMode::Append ? O_APPEND : 0));
  if (fd < 0) {
    fault = OpenFault(path, errno, KindFault);
    return -1;
  }
  struct stat file {};
  fault = ::fstat(fd, &file) != 0 ? ErrorText(errno) : FaultOf(file);
  struct stat source {};
  if (fault.empty() && reading != nullptr && ::stat(reading, &source) == 0 &&
      source.st_dev == file.st_dev && source.st_ino == file.st_ino) {
    fault = "it is the capture that --read reads";
  }
  if (fault.empty() && mode == CaptureMode::Overwrite &&
      ::ftruncate(fd, 0) != 0) {
    fault = ErrorText(errno);
  }
  if (fault.empty()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      fault = ErrorText(errno);
    }
  }
  if (!fault.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::FILE* OpenCaptureForWrite(const std::string& path, CaptureMode mode,
                               std::string& error, const char* reading) {
  std::string fault;
  int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (mode == CaptureMode::New) {
      fault = OpenFault(path, EEXIST, KindFault);
      if (fault == ErrorText(EEXIST)) {
        fault = "it exists already (--overwrite or --append writes to it)";
      }
    } else {
      fd = OpenExisting(path, mode, reading, fault);
    }
  } else if (fd < 0) {
    fault = ErrorText(errno);
  }
  std::FILE* file =
      fd < 0 ? nullptr
             : ::fdopen(fd, mode == CaptureMode::Append ? "ab" : "wb");
  if (fd >= 0 && file == nullptr) {
    fault = ErrorText(errno);
    ::close(fd);
  }
  if (file == nullptr) error = path + ": cannot be written: " + fault;
  return file;
}

}  // namespace QORV::Tools
