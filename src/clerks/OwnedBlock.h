// Scope-bound ownership of a block from the module allocator, for the paths
// on which a call into the post office may throw: the library catches
// nothing, so the block is released on the way out.
#ifndef QORVMAIL_CLERKS_OWNEDBLOCK_H_
#define QORVMAIL_CLERKS_OWNEDBLOCK_H_

#include "platform/Platform.h"

namespace QORV {

class OwnedBlock {
 public:
  explicit OwnedBlock(void* block) noexcept : block_(block) {}
  ~OwnedBlock() { Platform::ReleaseBlock(block_); }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;

  // Gives the block back to the module allocator now rather than at the
  // end of the scope, and holds nothing afterwards (as unique_ptr::reset).
  void Reset() noexcept {
    Platform::ReleaseBlock(block_);
    block_ = nullptr;
  }

 private:
  void* block_;
};

}  // namespace QORV

#endif  // QORVMAIL_CLERKS_OWNEDBLOCK_H_
