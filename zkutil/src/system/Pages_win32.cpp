#include <windows.h>

#include <cstring>

#include "Pages.h"

namespace ZKIPC::Wire {

void* AllocatePages(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* GrowPages(void* pages, std::size_t, std::size_t bigger,
                std::size_t kept) {
  void* grown = AllocatePages(bigger);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, pages, kept);
  VirtualFree(pages, 0, MEM_RELEASE);
  return grown;
}

void FreePages(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

bool PagesGrowWithoutCopy() { return false; }

}  // namespace ZKIPC::Wire
