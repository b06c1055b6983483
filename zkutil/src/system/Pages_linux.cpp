#include <sys/mman.h>

#include "Pages.h"

namespace ZKIPC::Wire {

void* AllocatePages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// mremap moves the pages rather than their bytes: all of them stay.
void* GrowPages(void* pages, std::size_t size, std::size_t bigger,
                std::size_t) {
  void* grown = ::mremap(pages, size, bigger, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? nullptr : grown;
}

void FreePages(void* pages, std::size_t size) { ::munmap(pages, size); }

bool PagesGrowWithoutCopy() { return true; }

}  // namespace ZKIPC::Wire
