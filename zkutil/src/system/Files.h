// Files that a user points the library or a tool at, or that another user
// could have put where they look, and what a program may open of them:
// the checks that the stand-in's private files (transport/PrivateFile_*)
// and the tools' captures (tools/common/CaptureFile_*) share. One
// implementation per platform (Files_linux.cpp, Files_win32.cpp); the
// checks of each platform's own kind are in Files_linux.h and
// Files_win32.h.
#ifndef ZKUTIL_SRC_FILES_H_
#define ZKUTIL_SRC_FILES_H_

#include <cstdio>
#include <string>

namespace ZKIPC::Net {

// Opens `path` to be read as a stream (a monitor's capture): through a
// symbolic link, but never waiting on a FIFO or a device, and refusing
// anything but a regular file, saying what it is. Null with `error` set
// ("PATH: cannot be opened: it is a FIFO").
std::FILE* OpenRegularFile(const std::string& path, std::string& error);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_FILES_H_
