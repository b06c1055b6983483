// The module allocator of the shipped library, the C runtime's malloc and
// free: object target qorvmail_crt_allocator, which the tools and the
// benchmarks link too. The tests and the fuzz targets link a counting one
// that fails on demand (tests/support/FailingAllocator.cpp) in its place.
#include <cstdlib>

#include "platform/Platform.h"

namespace QORV::Platform {

void* AllocateBlock(std::size_t size) noexcept { return std::malloc(size); }
void ReleaseBlock(void* block) noexcept { std::free(block); }

}  // namespace QORV::Platform
