// What qorvmail-inspect asks of the system it runs on, one source file per
// platform: file sizes beyond 2 GiB, standard input and output as bytes,
// a new file of its user's alone, and the code pages that strings can be
// measured in.
#ifndef QORVMAIL_TOOLS_BLOCKINFO_HOST_H_
#define QORVMAIL_TOOLS_BLOCKINFO_HOST_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace QORV::Inspect {

// The size of `file` when it is a regular file; false for a pipe, a
// terminal or a device, whose size is known only once read.
bool RegularFileSize(std::FILE* file, std::uint64_t& size);

// Makes standard input deliver bytes as they are (no line-end or
// end-of-file translation).
void ReadStandardInputAsBytes();

// Makes standard output take bytes as they are.
void WriteStandardOutputAsBytes();

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

// Opens `path` for writing bytes as a file that did not exist (never
// through a symbolic link; on Linux with mode 0600); null with `error` set
// when it cannot.
std::FILE* CreateNewFile(const char* path, std::string& error);

// True when strings can be measured in code page `codePage` here.
bool IsKnownCodePage(unsigned int codePage);

}  // namespace QORV::Inspect

#endif  // QORVMAIL_TOOLS_BLOCKINFO_HOST_H_
