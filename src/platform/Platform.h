// The platform layer: the module allocator, the multibyte code page and the
// debug-output channel. Nothing above it (the clerks, the module frame)
// names a platform. One source file per platform implements it
// (Platform_win32.cpp, Platform_linux.cpp); the allocator sits in a file of
// its own (Allocator.cpp) so that test builds can link a replacement.
#ifndef QORVMAIL_PLATFORM_PLATFORM_H_
#define QORVMAIL_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdlib>

namespace QORV::Platform {

// The module allocator: the C runtime's malloc and free. Null on failure;
// never throws. Usable from any thread.
//
// The shipped library has them inline (QORVMAIL_CRT_ALLOCATOR): a marshal
// calls malloc itself, and DestroyBlockMsgContents is a jump to free, where
// a function of our own in between costs a small add-data marshal some 4 %
// against its floor (docs/benchmarks.md). Every other program of the library's
// objects links one by name (src/CMakeLists.txt): the tests' counts and fails
// on demand. There, alloc_size tells the compiler how large a block is, so that
// the hardened build checks every copy into it (_FORTIFY_SOURCE=3:
// __memcpy_chk with the block's size), as it knows of malloc's own blocks;
// and malloc tells it that a new block overlaps nothing.
#ifdef QORVMAIL_CRT_ALLOCATOR
inline void* AllocateBlock(std::size_t size) noexcept {
  return std::malloc(size);
}
inline void ReleaseBlock(void* block) noexcept { std::free(block); }
#else
__attribute__((malloc, alloc_size(1))) void* AllocateBlock(
    std::size_t size) noexcept;
void ReleaseBlock(void* block) noexcept;
#endif

// How TrailingLeadRun counts: byte by byte through the table, or 16 or 32
// bytes at a time by one range test per byte, where the CPU can and the
// code page's lead bytes form one range (LeadRun.cpp).
enum class LeadScan : unsigned char { Scalar, Sse2, Avx2 };

// The lead bytes as one range, where they form one: `b` is a lead byte
// exactly when (b ^ flip) - low, in 8 bits, is at most span. Code page
// 932's two ranges 81-9F and E0-FC become one, A1-DC, with flip 0x20; 936,
// 949 and 950 have one, 81-FE. Each operand stands 32 times, ready for the
// vector scans to load.
struct LeadRange {
  unsigned char flip[32];
  unsigned char low[32];
  unsigned char span[32];
};

// Which byte values of a code page are lead bytes, and how the run of them
// at the end of a string is counted on this CPU.
struct LeadByteTable {
  unsigned int codePage;
  bool any;       // false when every character is one byte
  bool oneRange;  // `range` holds the lead bytes
  LeadScan scan;  // chosen with the table, from the CPU's features
  LeadRange range;
  bool lead[256];
};

// The module's multibyte code page: the system's, taken by TakeCodePage
// when the module starts and never changed afterwards. Plain
// zero-initialised data (no lead bytes) until then: no constructor runs
// for it.
class ModuleCodePage {
 public:
  static const LeadByteTable& Table() noexcept { return table_; }

 private:
  friend void TakeCodePage() noexcept;
  // Tests and tools switch code pages (CodePageOverride.h); the shipped
  // library does not contain it.
  friend class CodePageOverride;

  static LeadByteTable table_;
};

// Takes the system's multibyte code page into the module's table: on
// Windows the ANSI code page, on Linux the one that the environment's
// LC_CTYPE codeset names (CodesetMap.h). Called once, at module start.
void TakeCodePage() noexcept;

// True when `byte` is a lead byte of the module's code page. Inline: the
// size rule asks it for every byte at the end of a string.
inline bool IsLeadByte(unsigned char byte) noexcept {
  return ModuleCodePage::Table().lead[byte];
}
// False when the module's code page has only one-byte characters.
inline bool HasLeadBytes() noexcept { return ModuleCodePage::Table().any; }
// The number of lead bytes at the end of the `length` bytes at `text`,
// counted back up to the first byte that is not one, by the table's scan.
std::size_t TrailingLeadRun(const char* text, std::size_t length) noexcept;

// Writes `text` whole, in one call, to the debug-output channel:
// OutputDebugStringA on Windows, standard error on Linux.
void WriteDebugText(const char* text) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_PLATFORM_PLATFORM_H_
