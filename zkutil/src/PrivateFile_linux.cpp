#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Endpoint.h"
#include "PrivateFile.h"

namespace ZKIPC::Net {

namespace {

std::string ErrorText(int error) {
  return std::generic_category().message(error);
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

// The open lock file of `lockPath`, locked; -1 with `error` set when another
// process holds it or it cannot be had.
int TakeLock(const std::string& lockPath, const std::string& endpoint,
             std::string& error) {
  // A host that stops removes its lock file while it holds it. A file
  // opened just before that is locked in vain: hold the lock only on the
  // file that the path names once the lock is had.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(lockPath.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = EndpointError(
          endpoint, "cannot open " + lockPath + ": " + ErrorText(errno));
      return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid()) {
      ::close(fd);
      error = EndpointError(endpoint,
                            lockPath + " is not a lock file of this user");
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      char pid[32] = {};
      const ssize_t got = ::pread(fd, pid, sizeof pid - 1, 0);
      ::close(fd);
      error = ServedElsewhere(endpoint);
      if (why == EWOULDBLOCK && got > 0) {
        error += " (pid ";
        error.append(pid, static_cast<std::size_t>(got));
        error += ")";
      } else if (why != EWOULDBLOCK) {
        error = EndpointError(
            endpoint, "cannot lock " + lockPath + ": " + ErrorText(why));
      }
      return -1;
    }
    struct stat named {};
    if (::stat(lockPath.c_str(), &named) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  error = EndpointError(endpoint, lockPath + " keeps changing");
  return -1;
}

}  // namespace

bool RandomBytes(unsigned char* out, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "getrandom: " + ErrorText(errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   const std::string& endpoint,
                                   std::string& error) {
  const std::string lockPath = path + ".lock";
  const int fd = TakeLock(lockPath, endpoint, error);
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
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot make " + temporary + ": " + ErrorText(errno);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + path + ": " + ErrorText(errno);
    return false;
  }
  struct stat file {};
  std::string fault;
  if (::fstat(fd, &file) != 0) {
    fault = ErrorText(errno);
  } else if (!S_ISREG(file.st_mode)) {
    fault = "not a regular file";
  } else if (file.st_uid != ::geteuid()) {
    fault = "it belongs to another user";
  } else if ((file.st_mode & 027) != 0) {
    // Its group may read it: wine makes the files of a Windows host so.
    fault = "other users may read or change it";
  } else if (static_cast<std::size_t>(file.st_size) > limit) {
    fault = "it is longer than " + std::to_string(limit) + " bytes";
  }
  if (fault.empty()) {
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
