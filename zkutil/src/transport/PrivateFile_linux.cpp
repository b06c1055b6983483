#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Files_linux.h"
#include "PrivateFile.h"

namespace ZKIPC::Net {

namespace {

// Opens `path` with `flags` (O_CREAT among them, or not), never through a
// symbolic link and never waiting for the other end of a FIFO or a
// device; the descriptor of a regular file of this user, with its status
// in `file`, or -1 with `fault` set.
int OpenOwnFile(const std::string& path, int flags, struct stat& file,
                std::string& fault) {
  const int fd =
      ::open(path.c_str(),
             flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    fault = OpenFault(path, errno, OwnFileFault);
    return -1;
  }
  if (::fstat(fd, &file) != 0) {
    fault = ErrorText(errno);
  } else {
    fault = OwnFileFault(file);
  }
  if (!fault.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Locks the byte at kLockOffset for the open file description of `fd`;
// false, with errno set, when a lock of another process holds it (Linux's,
// or the one that wine takes for LockFileEx) or one through another
// descriptor of this process.
bool LockByte(int fd) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(kLockOffset);
  byte.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &byte) == 0;
}

class LinuxFileLock final : public FileLock {
 public:
  LinuxFileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Removed while locked; see TakeLock.
  ~LinuxFileLock() override {
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  LinuxFileLock(const LinuxFileLock&) = delete;
  LinuxFileLock& operator=(const LinuxFileLock&) = delete;

 private:
  std::string path_;
  int fd_;
};

// The open lock file of `lockPath`, locked; -1 with `refusal` set when
// another process holds it or it cannot be had.
int TakeLock(const std::string& lockPath, LockRefusal& refusal) {
  // A host that stops removes its lock file while it holds it. A file
  // opened just before that is locked in vain: hold the lock only on the
  // file that the path names once the lock is had.
  std::string fault;
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct stat opened {};
    const int fd = OpenOwnFile(lockPath, O_RDWR | O_CREAT, opened, fault);
    if (fd < 0) break;
    if (!LockByte(fd)) {
      const int why = errno;
      char pid[32] = {};
      const ssize_t got = ::pread(fd, pid, sizeof pid - 1, 0);
      ::close(fd);
      if (why != EAGAIN && why != EACCES) {
        refusal.what = "cannot lock " + lockPath + ": " + ErrorText(why);
      } else {
        refusal.heldElsewhere = true;
        refusal.what =
            HolderOf(pid, got > 0 ? static_cast<std::size_t>(got) : 0);
      }
      return -1;
    }
    struct stat named {};
    if (::stat(lockPath.c_str(), &named) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      return fd;
    }
    ::close(fd);
    fault = "it keeps changing";
  }
  refusal.what = "cannot use " + lockPath + ": " + fault;
  return -1;
}

// A new file at `path`, for writing. A file of this user there is one that
// a host left when it died while writing, and is replaced; anything else
// there is refused. -1 with `fault` set.
int CreateNewFile(const std::string& path, std::string& fault) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const int why = errno;
    struct stat entry {};
    if (why != EEXIST || ::lstat(path.c_str(), &entry) != 0) {
      fault = ErrorText(why);
      return -1;
    }
    fault = OwnFileFault(entry);
    if (!fault.empty()) return -1;
    ::unlink(path.c_str());
  }
  fault = ErrorText(EEXIST);
  return -1;
}

}  // namespace

std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   LockRefusal& refusal) {
  const std::string lockPath = path + ".lock";
  const int fd = TakeLock(lockPath, refusal);
  if (fd < 0) return nullptr;
  // For the message of a second host.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written =
        ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::make_unique<LinuxFileLock>(lockPath, fd);
}

bool WritePrivateFile(const std::string& path, const std::string& content,
                      std::string& error) {
  // A file beside it, renamed over it once whole: a reader sees the old
  // file or the new one, never half of one.
  const std::string temporary = path + ".new";
  std::string fault;
  const int fd = CreateNewFile(temporary, fault);
  if (fd < 0) {
    error = "cannot make " + temporary + ": " + fault;
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote =
        ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const int why = errno;
  // The mode asked for at open is narrowed by the umask only.
  const bool ok = done == content.size() && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + ErrorText(ok ? errno : why);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool ReadPrivateFile(const std::string& path, std::size_t limit,
                     std::string& content, std::string& error) {
  struct stat file {};
  std::string fault;
  const int fd = OpenOwnFile(path, O_RDONLY, file, fault);
  if (fd < 0) {
    error = "cannot read " + path + ": " + fault;
    return false;
  }
  if ((file.st_mode & 027) != 0) {
    // Its group may read it: wine makes the files of a Windows host so.
    fault = "other users may read or change it";
  } else if (static_cast<std::size_t>(file.st_size) > limit) {
    fault = "it is longer than " + std::to_string(limit) + " bytes";
  } else {
    content.assign(static_cast<std::size_t>(file.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t got = ::read(fd, &content[done], content.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    content.resize(done);
  }
  ::close(fd);
  if (!fault.empty()) {
    error = "cannot use " + path + ": " + fault;
    return false;
  }
  return true;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace ZKIPC::Net
