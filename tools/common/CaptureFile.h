// The file that a monitor keeps its records in, where a user points it. A
// capture holds every message of every peer, so it is made new and for
// its user alone, and never written through what another user could have
// put at its path: a symbolic link, a FIFO, a file of theirs, a file they
// may read, a hard link of theirs to a file of this user's. One
// implementation per platform (CaptureFile_linux.cpp,
// CaptureFile_win32.cpp).
#ifndef QORVMAIL_TOOLS_COMMON_CAPTUREFILE_H_
#define QORVMAIL_TOOLS_COMMON_CAPTUREFILE_H_

#include <cstdio>
#include <string>

#include "Files.h"

namespace QORV::Tools {

// What to do when something is at the path already.
enum class CaptureMode {
  New,        // refuse it
  Overwrite,  // empty it and write from its start
  Append,     // write after what it holds
};

// Opens `path` to write a capture: a new file for this user alone (mode 0600;
// on Windows a security descriptor for this user alone), never created through
// a symbolic link. A file there already is refused with CaptureMode::New; with
// the others it is used only when, as opened, it is a regular file of this user
// that no one else may read or change and that has no other name (checked on
// the open file before anything is emptied). Never waits on a FIFO or a device.
// With `reading`, the capture that the records come from, the file at `path`
// must not be that one: emptied it would lose them, appended to it would grow
// as fast as it is read. Null with `error` saying why.
std::FILE* OpenCaptureForWrite(const std::string& path, CaptureMode mode,
                               std::string& error,
                               const char* reading = nullptr);

// Opens `path` to read a capture, as the library's monitor opens one: a
// regular file (through a symbolic link too), never a FIFO, a socket, a
// device or a folder, and without waiting on one. Null with `error`
// saying why ("PATH: cannot be opened: it is a FIFO").
inline std::FILE* OpenCaptureForRead(const std::string& path,
                                     std::string& error) {
  return ZKIPC::Net::OpenRegularFile(path, error);
}

}  // namespace QORV::Tools

#endif  // QORVMAIL_TOOLS_COMMON_CAPTUREFILE_H_
