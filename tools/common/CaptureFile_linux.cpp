#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CaptureFile.h"

namespace QORV::Tools {

namespace {

std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

// What `file` is when it is not a regular file.
std::string KindFault(const struct stat& file) {
  if (S_ISREG(file.st_mode)) return "";
  if (S_ISLNK(file.st_mode)) return "it is a symbolic link";
  if (S_ISFIFO(file.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(file.st_mode)) return "it is a socket";
  if (S_ISDIR(file.st_mode)) return "it is a folder";
  return "it is a device";
}

// Why the open `file` may not take a capture, or empty when it may.
std::string FaultOf(const struct stat& file) {
  std::string fault = KindFault(file);
  if (!fault.empty()) return fault;
  if (file.st_uid != ::geteuid()) return "it belongs to another user";
  // Whoever may read it, or opened it while they could, would read every
  // message.
  if ((file.st_mode & 077) != 0) return "other users may read or change it";
  // Another name for it may be another user's link to a file of this
  // user's (where the system lets users link to files not their own).
  if (file.st_nlink != 1) return "it has another name, a hard link";
  return "";
}

// Why `path` could not be opened, after open failed with `error`: what is
// there, when that is the reason.
std::string OpenFault(const std::string& path, int error) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) {
    std::string fault = KindFault(entry);
    if (!fault.empty()) return fault;
  }
  return ErrorText(error);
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
    fault = OpenFault(path, errno);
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
      fault = OpenFault(path, EEXIST);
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

std::FILE* OpenCaptureForRead(const std::string& path, std::string& error) {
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

}  // namespace QORV::Tools
