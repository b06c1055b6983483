// Memory straight from the system's pages (mmap; VirtualAlloc), for the
// large buffers of the frame readers: it goes back to the system as soon
// as it is let go, and on Linux grows without a copy. One implementation
// per platform (Pages_linux.cpp, Pages_win32.cpp).
#ifndef ZKUTIL_SRC_PAGES_H_
#define ZKUTIL_SRC_PAGES_H_

#include <cstddef>

namespace ZKIPC::Wire {

// `size` bytes of new pages; null when the system has none.
void* AllocatePages(std::size_t size);
// The pages at `pages`, `size` bytes, grown to `bigger` bytes with their
// first `kept` bytes in place: the new address, or null (the pages as they
// were) when the system has no more.
void* GrowPages(void* pages, std::size_t size, std::size_t bigger,
                std::size_t kept);
void FreePages(void* pages, std::size_t size);
// Whether GrowPages moves the pages rather than copying them: when it
// copies, the old and the new pages are both held for a moment.
bool PagesGrowWithoutCopy();

}  // namespace ZKIPC::Wire

#endif  // ZKUTIL_SRC_PAGES_H_
