// What a host needs of the system's files besides sockets: files that only
// this process's user may read (the endpoint file of tcp:), with a lock
// that says who hosts it. One implementation per platform
// (PrivateFile_linux.cpp, PrivateFile_win32.cpp).
#ifndef ZKUTIL_SRC_PRIVATE_FILE_H_
#define ZKUTIL_SRC_PRIVATE_FILE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace ZKIPC::Net {

// Held by the process that serves an endpoint, for as long as it hosts:
// PATH.lock, with its pid at the start and the byte at kLockOffset
// locked, and removed when released. Both builds lock that byte the same
// way (fcntl's lock on Linux, LockFileEx on Windows, which wine maps to
// fcntl's), so that one PATH has one host whichever build hosts it; the
// byte lies far past the pid, which a Windows lock would hide from
// readers.
inline constexpr unsigned long long kLockOffset = 1ull << 30;
class FileLock {
 public:
  virtual ~FileLock() = default;
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};
// Why LockFile took no lock: another process holds it, and `what` names
// that process (" (pid N)", or empty when the file names none), or else
// `what` says what failed, naming the file. The caller names what the
// lock is for (EndpointRefusal).
struct LockRefusal {
  bool heldElsewhere = false;
  std::string what;
};
// Null, with `refusal` set, when another process holds it or it cannot be
// made, or something other than a regular file of this user is there.
std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   LockRefusal& refusal);
// " (pid N)" for the `size` bytes at the start of a lock file, or empty
// when they do not begin with a pid.
inline std::string HolderOf(const char* start, std::size_t size) {
  std::size_t digits = 0;
  while (digits < size && digits < 10 && start[digits] >= '0' &&
         start[digits] <= '9') {
    ++digits;
  }
  return digits == 0 ? "" : " (pid " + std::string(start, digits) + ")";
}

// Writes `content` to `path` as a new file that only this user may read
// and write (mode 0600; a security descriptor for this user alone), in
// place of what was there: first whole at PATH.new, made new (a file of
// this user there, left by a host that died, is replaced; anything else
// is refused), then moved over PATH. False with `error` set.
bool WritePrivateFile(const std::string& path, const std::string& content,
                      std::string& error);
// Reads `path` into `content`, without following a symbolic link or
// waiting on a FIFO; refuses anything but a regular file of this user, a
// file longer than `limit`, and one that others may read: on Linux users
// other than its own and its group's, or its group may change it; on
// Windows anyone its security descriptor grants access to besides its
// user and the system.
bool ReadPrivateFile(const std::string& path, std::size_t limit,
                     std::string& content, std::string& error);
// Removes `path`, a file that this process wrote (never what a symbolic
// link there points to).
void RemoveFile(const std::string& path);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PRIVATE_FILE_H_
