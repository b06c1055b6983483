// The module allocator of the shipped library. Test builds link their own
// (one that fails chosen allocations) in place of this file.
#include <cstdlib>

#include "module/Platform.h"

namespace QORV::Platform {

void* AllocateBlock(std::size_t size) noexcept { return std::malloc(size); }
void ReleaseBlock(void* block) noexcept { std::free(block); }

}  // namespace QORV::Platform
