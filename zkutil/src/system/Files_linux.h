// What the private files and the captures check of a file on Linux, on
// the status of what they opened or found (Files.h).
#ifndef ZKUTIL_SRC_FILES_LINUX_H_
#define ZKUTIL_SRC_FILES_LINUX_H_

#include <sys/stat.h>

#include <string>

namespace ZKIPC::Net {

// The system's text for errno's `error`.
std::string ErrorText(int error);
// What `file` is when it is not a regular file ("it is a FIFO"), or empty
// when it is.
std::string KindFault(const struct stat& file);
// Why `file` is not a regular file of this user, or empty when it is.
std::string OwnFileFault(const struct stat& file);
// Why `path` could not be opened, after open failed with `error`: what
// `faultOf` says of what is there (KindFault, OwnFileFault), when that is
// the reason, else the error.
std::string OpenFault(const std::string& path, int error,
                      std::string (*faultOf)(const struct stat&));

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_FILES_LINUX_H_
