// The platform layer: the module allocator, the multibyte code page and the
// debug-output channel. One source file per platform implements it
// (Platform_win32.cpp, Platform_linux.cpp); the allocator sits in a file of
// its own (Allocator.cpp) so that test builds can link a replacement.
//
// The code page is plain data, zero (no lead bytes) until TakeCodePage runs
// at module start; it needs no constructor.
#ifndef QORVMAIL_MODULE_PLATFORM_H_
#define QORVMAIL_MODULE_PLATFORM_H_

#include <cstddef>

#include "module/LeadBytes.h"

namespace QORV::Platform {

// The module allocator: the C runtime's malloc and free. Null on failure;
// never throws. Usable from any thread.
void* AllocateBlock(std::size_t size) noexcept;
void ReleaseBlock(void* block) noexcept;

// Takes the system's multibyte code page: on Windows the ANSI code page, on
// Linux the one that the environment's LC_CTYPE codeset names (see
// CodePageOfCodeset). Called once, at module start.
void TakeCodePage() noexcept;
// Uses code page `codePage` from now on. TakeCodePage and tests call it;
// the module never changes its code page after start.
void UseCodePage(unsigned int codePage) noexcept;
unsigned int CodePage() noexcept;

// True when `byte` is a lead byte of the module's code page. Inline: the
// size rule asks it for every byte at the end of a string.
inline bool IsLeadByte(unsigned char byte) noexcept {
  return leadBytes.lead[byte];
}
// False when the code page has only one-byte characters.
inline bool HasLeadBytes() noexcept { return leadBytes.any; }

// Writes `text` whole, in one call, to the debug-output channel:
// OutputDebugStringA on Windows, standard error on Linux.
void WriteDebugText(const char* text) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_MODULE_PLATFORM_H_
