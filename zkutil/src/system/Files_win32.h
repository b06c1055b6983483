// What the private files and the captures check of a file on Windows, on
// the handle of what they opened (Files.h).
#ifndef ZKUTIL_SRC_FILES_WIN32_H_
#define ZKUTIL_SRC_FILES_WIN32_H_

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

namespace ZKIPC::Net {

// The system's text for GetLastError's `error`.
std::string ErrorText(DWORD error);
// Whether `a` and `b` are open handles of the same file.
bool SameFile(HANDLE a, HANDLE b);
// What the open `handle`, opened at `path`, is when it is not a regular
// file at that path itself ("it is a FIFO or a socket", "it is a symbolic
// link"), or empty when it is; `file` then holds what the system says of
// it.
std::string KindFault(HANDLE handle, const std::string& path,
                      BY_HANDLE_FILE_INFORMATION& file);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_FILES_WIN32_H_
