// The module allocator of the unit tests: malloc and free, counted, with a
// planned failure.
#include <atomic>
#include <cstdlib>

#include "platform/Platform.h"
#include "support/AllocationControl.h"

namespace {

std::atomic<int> asked{0};
std::atomic<int> outstanding{0};
std::atomic<int> failAt{0};  // the allocation number that fails; 0: none

}  // namespace

namespace QORV::Testing {

void ResetAllocations() {
  asked = 0;
  outstanding = 0;
  failAt = 0;
}

void FailAllocation(int nth) { failAt = asked + nth; }
int AllocationsAsked() { return asked; }
int BlocksOutstanding() { return outstanding; }

}  // namespace QORV::Testing

namespace QORV::Platform {

void* AllocateBlock(std::size_t size) noexcept {
  const int number = ++asked;
  if (number == failAt) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++outstanding;
  return block;
}

void ReleaseBlock(void* block) noexcept {
  if (block == nullptr) return;
  --outstanding;
  std::free(block);
}

}  // namespace QORV::Platform
