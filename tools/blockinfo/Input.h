// The input of qorvmail-inspect: a whole file, or standard input, in one
// buffer, read as the bytes themselves or as hex text.
//
// Hex text is pairs of hex digits; white space may stand between pairs,
// and '#' starts a comment that runs to the end of the line. Anything else
// is an error that names its line and column, as is a digit without its
// pair.
//
// Memory stays near the block's size: a regular file is read into one
// buffer of exactly its size (hex text into one of half its size), never
// into a growing copy, and input that could not be a block (more than
// 4,294,967,295 bytes, the most that a block's 32-bit size describes) is
// refused before anything is allocated for it.
#ifndef QORVMAIL_TOOLS_BLOCKINFO_INPUT_H_
#define QORVMAIL_TOOLS_BLOCKINFO_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace QORV::Inspect {

// The most bytes a block can have: its size is a 32-bit field.
inline constexpr std::uint64_t kMaxBlockBytes = 0xFFFFFFFFu;

// Bytes from the C runtime's heap, released on every path. Allocation
// failures are results, never exceptions.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Never null, also when empty, so that a reader always sees a block.
  const unsigned char* data() const;
  std::size_t size() const { return size_; }

  // Room for `capacity` bytes in all; false when there is no memory.
  bool Reserve(std::size_t capacity);
  // Room for more, up to kMaxBlockBytes; false at that limit or when there
  // is no memory (`atLimit` tells which).
  bool Grow(bool& atLimit);
  std::size_t Room() const { return capacity_ - size_; }
  unsigned char* End() { return bytes_ + size_; }
  void Added(std::size_t count) { size_ += count; }
  // Gives back the room behind the bytes, so that the buffer is exactly as
  // long as its bytes and a read past them is a read past the allocation.
  void Fit();

 private:
  unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

enum class Form { Binary, Hex };

// Reads `path` whole ("-": standard input) as `form` into `bytes`, which is
// empty. On failure returns false with `error` set to a message that names
// `name` (the path as the user should see it).
bool ReadInput(const char* path, const char* name, Form form, Buffer& bytes,
               std::string& error);

}  // namespace QORV::Inspect

#endif  // QORVMAIL_TOOLS_BLOCKINFO_INPUT_H_
