// What a tcp: host needs of the system besides sockets: random bytes, and
// files that only this process's user may read (the endpoint file), with
// a lock that says who hosts it. One implementation per platform
// (PrivateFile_linux.cpp, PrivateFile_win32.cpp).
#ifndef ZKUTIL_SRC_PRIVATE_FILE_H_
#define ZKUTIL_SRC_PRIVATE_FILE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace ZKIPC::Net {

// Fills `size` bytes at `out` from the system's random source
// (getrandom; BCryptGenRandom). False with `error` set when it fails.
bool RandomBytes(unsigned char* out, std::size_t size, std::string& error);

// Held by the process that writes an endpoint file, for as long as it
// hosts: PATH.lock, locked (Linux) or open for this process alone
// (Windows), and removed when released.
class FileLock {
 public:
  virtual ~FileLock() = default;
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};
// Null, with `error` set, when another process holds it or it cannot be
// made; `endpoint` names it in the messages.
std::unique_ptr<FileLock> LockFile(const std::string& path,
                                   const std::string& endpoint,
                                   std::string& error);

// Writes `content` to `path` as a new file that only this user may read
// and write (mode 0600; a security descriptor for this user alone), in
// place of what was there. False with `error` set.
bool WritePrivateFile(const std::string& path, const std::string& content,
                      std::string& error);
// Reads `path` into `content`; refuses a file longer than `limit` or of
// another user, and on Linux one that users other than its own and its
// group's may read, or its group may change.
bool ReadPrivateFile(const std::string& path, std::size_t limit,
                     std::string& content, std::string& error);
void RemoveFile(const std::string& path);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PRIVATE_FILE_H_
