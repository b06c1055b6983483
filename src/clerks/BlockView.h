// BlockView: the one place where a reader checks a received block's bounds.
//
// A reader opens a view on the block, naming the size of its fixed part,
// and then asks for what its format's grammar holds: the fields of the
// fixed part, a stored offset that must name a byte of the block, a range
// that must lie inside it, a string that must be terminated inside it.
// Every range check is written as a subtraction
// (`offset <= size && length <= size - offset`), never as a sum that could
// wrap on a 32-bit target, and a pointer into the block is formed only
// after its check. The first check that fails is kept: from then on every
// request gives 0 (or null) and checks nothing, and the reader returns
// report() once, at the end of its grammar. (FlatBuffers' Verifier and
// Chromium's PickleIterator work the same way.)
//
// Everything is inline, so that a reader compiles to its checks alone.
#ifndef QORVMAIL_CLERKS_BLOCKVIEW_H_
#define QORVMAIL_CLERKS_BLOCKVIEW_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clerks/Coding.h"

namespace QORV::Wire {

// Why a reader refused a block, for tools that explain refusals.
enum class Fault : unsigned char {
  None,
  NoData,              // the message has a size but no bytes
  TooShort,            // shorter than the block's fixed part
  OffsetPastEnd,       // a stored offset lies outside the block
  Text1NotTerminated,  // no NUL between text1 and the end of the block
  Text2NotTerminated,  // no NUL between text2 and the end of the block
  PayloadPastEnd,      // payload offset plus length reach past the end
  InfoPastEnd,         // a reply's information reaches past its blob
};

// A refusal and the byte offset at which the reader found it.
struct FaultReport {
  Fault fault = Fault::None;
  std::size_t offset = 0;

  // True when the reader accepted the block.
  bool ok() const { return fault == Fault::None; }
};

class BlockView {
 public:
  // The `size` bytes at `data`, whose fixed part takes `fixedSize` bytes.
  // A shorter block is refused as TooShort at its size; one that has a
  // size but no bytes as NoData.
  BlockView(const unsigned char* data, std::size_t size,
            std::size_t fixedSize) noexcept
      : data_(data), size_(size) {
    if (size < fixedSize) {
      Fail(Fault::TooShort, size);
    } else if (data == nullptr) {
      Fail(Fault::NoData, 0);
    }
  }

  bool ok() const noexcept { return report_.ok(); }
  const FaultReport& report() const noexcept { return report_; }

  // The byte and the 32-bit field at `at`, which lie in the fixed part
  // (the asserts guard the reader's own constants, never received bytes).
  unsigned char Byte(std::size_t at) const noexcept {
    if (!ok()) return 0;
    assert(at < size_);  // GCOVR_EXCL_BR_LINE
    return data_[at];
  }
  std::uint32_t Fixed32(std::size_t at) const noexcept {
    if (!ok()) return 0;
    assert(at <= size_ && 4 <= size_ - at);  // GCOVR_EXCL_BR_LINE
    return DecodeFixed32(data_ + at);
  }

  // The offset stored in the 32-bit field at `fieldAt`. Refused as
  // OffsetPastEnd at `fieldAt` unless it names a byte of the block.
  std::size_t OffsetAt(std::size_t fieldAt) noexcept {
    const std::size_t offset = Fixed32(fieldAt);
    if (ok() && offset >= size_) Fail(Fault::OffsetPastEnd, fieldAt);
    return ok() ? offset : 0;
  }

  // Requires `length` bytes from `offset` to lie inside the block; refused
  // as `fault` at `where` otherwise.
  void RequireRange(std::size_t offset, std::size_t length, Fault fault,
                    std::size_t where) noexcept {
    if (ok() && !RangeInside(size_, offset, length)) Fail(fault, where);
  }

  // The offset of the NUL that ends the string at `at`. Refused as `fault`
  // at `at` unless the string starts and ends inside the block.
  std::size_t TerminatorOf(std::size_t at, Fault fault) noexcept {
    if (!ok()) return 0;
    const void* end =
        at < size_ ? std::memchr(data_ + at, 0, size_ - at) : nullptr;
    if (end == nullptr) {
      Fail(fault, at);
      return 0;
    }
    return static_cast<std::size_t>(static_cast<const unsigned char*>(end) -
                                    data_);
  }

  // Requires the string at `at` to start and end inside the block, as
  // TerminatorOf, where its end is not needed: a block whose last byte is
  // NUL, as every block that the writers make, holds its terminator
  // without a search.
  void RequireTerminated(std::size_t at, Fault fault) noexcept {
    if (!ok()) return;
    if (at >= size_ || (data_[size_ - 1] != 0 &&
                        std::memchr(data_ + at, 0, size_ - at) == nullptr)) {
      Fail(fault, at);
    }
  }

  // Where `at` lies in the block; null once a check has failed. Call it
  // only for offsets that a check above has admitted.
  const unsigned char* At(std::size_t at) const noexcept {
    return ok() ? data_ + at : nullptr;
  }
  // As the record declares its strings: `char*`. The readers never write
  // through it.
  char* CharsAt(std::size_t at) const noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): see above
    return const_cast<char*>(reinterpret_cast<const char*>(At(at)));
  }

 private:
  // Only called while ok(): the first fault is the one kept.
  void Fail(Fault fault, std::size_t at) noexcept { report_ = {fault, at}; }

  const unsigned char* data_;
  std::size_t size_;
  FaultReport report_;
};

}  // namespace QORV::Wire

#endif  // QORVMAIL_CLERKS_BLOCKVIEW_H_
