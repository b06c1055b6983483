// What qorvmail-inspect asks of the system it runs on, one source file per
// platform: file sizes beyond 2 GiB, standard input as bytes, and the code
// pages that strings can be measured in.
#ifndef QORVMAIL_TOOLS_BLOCKINFO_HOST_H_
#define QORVMAIL_TOOLS_BLOCKINFO_HOST_H_

#include <cstdint>
#include <cstdio>

namespace QORV::Inspect {

// The size of `file` when it is a regular file; false for a pipe, a
// terminal or a device, whose size is known only once read.
bool RegularFileSize(std::FILE* file, std::uint64_t& size);

// Makes standard input deliver bytes as they are (no line-end or
// end-of-file translation).
void ReadStandardInputAsBytes();

// True when strings can be measured in code page `codePage` here.
bool IsKnownCodePage(unsigned int codePage);

}  // namespace QORV::Inspect

#endif  // QORVMAIL_TOOLS_BLOCKINFO_HOST_H_
