#include "Input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Host.h"

namespace QORV::Inspect {

namespace {

// Hex text is read in chunks; bytes go straight into the buffer, a step at
// a time.
constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
constexpr std::size_t kReadStep = std::size_t{16} * 1024 * 1024;
// The most that a buffer can hold here: a block's limit, or less where
// size_t is narrower.
constexpr std::size_t kMaxBuffer =
    static_cast<std::size_t>(-1) < kMaxBlockBytes
        ? static_cast<std::size_t>(-1)
        : static_cast<std::size_t>(kMaxBlockBytes);

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

// The file being read, closed on every path; standard input stays open.
class Source {
 public:
  explicit Source(const char* path)
      : file_(std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb")),
        owned_(file_ != stdin) {
    if (!owned_) ReadStandardInputAsBytes();
  }
  ~Source() {
    if (owned_ && file_ != nullptr) std::fclose(file_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::FILE* file() const { return file_; }

 private:
  std::FILE* file_;
  bool owned_;
};

// Turns hex text into bytes as it arrives, chunk by chunk, and keeps the
// line and column of every character for its errors.
class HexParser {
 public:
  // `name` names the input in errors.
  explicit HexParser(const char* name) : name_(name) {}

  // Adds the bytes that `count` characters at `text` describe. False, with
  // `error` set, on a character that is not hex text or when the bytes
  // outgrow the limit or the memory.
  bool Feed(const unsigned char* text, std::size_t count, Buffer& out,
            std::string& error);
  // False, with `error` set, when the text ends in a digit without its
  // pair.
  bool Finish(std::string& error) const;

 private:
  // Takes the digit `c` of value `value`: the first of a byte, or the
  // second, which adds the byte to `out`.
  bool Digit(unsigned char c, int value, Buffer& out, std::string& error);
  std::string Stray(unsigned char c) const;
  static bool Fail(const std::string& message, std::string& error) {
    error = message;
    return false;
  }
  static int DigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::string Where(std::uint64_t line, std::uint64_t column) const {
    return std::string(name_) + ":" + Decimal(line) + ":" + Decimal(column) +
           ": ";
  }
  std::string Unpaired() const {
    return Where(highLine_, highColumn_) + "hex digit '" +
           static_cast<char>(highChar_) +
           "' has no pair (the two digits of a byte stand together)";
  }

  const char* name_;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
  bool comment_ = false;
  int high_ = -1;  // the first digit of a byte, while its pair is awaited
  unsigned char highChar_ = 0;
  std::uint64_t highLine_ = 0;
  std::uint64_t highColumn_ = 0;
};

bool HexParser::Feed(const unsigned char* text, std::size_t count, Buffer& out,
                     std::string& error) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = text[i];
    ++column_;
    if (c == '\n') {
      if (high_ >= 0) return Fail(Unpaired(), error);
      ++line_;
      column_ = 0;
      comment_ = false;
      continue;
    }
    if (comment_) continue;
    const int value = DigitValue(c);
    if (value >= 0) {
      if (!Digit(c, value, out, error)) return false;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '#') {
      return Fail(Stray(c), error);
    }
    if (high_ >= 0) return Fail(Unpaired(), error);
    comment_ = c == '#';
  }
  return true;
}

bool HexParser::Digit(unsigned char c, int value, Buffer& out,
                      std::string& error) {
  if (high_ < 0) {
    high_ = value;
    highChar_ = c;
    highLine_ = line_;
    highColumn_ = column_;
    return true;
  }
  bool atLimit = false;
  if (out.Room() == 0 && !out.Grow(atLimit)) {
    return Fail(atLimit ? std::string(name_) + " describes more than " +
                              Decimal(kMaxBlockBytes) +
                              " bytes, the most a block can have"
                        : "not enough memory to read more than " +
                              Decimal(out.size()) + " bytes of " + name_,
                error);
  }
  *out.End() = static_cast<unsigned char>(high_ * 16 + value);
  out.Added(1);
  high_ = -1;
  return true;
}

std::string HexParser::Stray(unsigned char c) const {
  char shown[8];
  std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7f ? "'%c'" : "\\x%02x",
                c);
  return Where(line_, column_) + "stray character " + shown +
         " in hex text (--binary reads the file as bytes)";
}

bool HexParser::Finish(std::string& error) const {
  if (high_ < 0) return true;
  error = Unpaired();
  return false;
}

bool ReadBinary(std::FILE* file, const char* name, Buffer& out,
                std::string& error) {
  for (;;) {
    if (out.Room() == 0) {
      // Full: either the end, or a file that is longer than it said.
      unsigned char probe = 0;
      if (std::fread(&probe, 1, 1, file) != 1) break;
      bool atLimit = false;
      if (!out.Grow(atLimit)) {
        error = atLimit ? std::string(name) + " holds more than " +
                              Decimal(kMaxBlockBytes) +
                              " bytes, the most a block can have"
                        : "not enough memory to read more than " +
                              Decimal(out.size()) + " bytes of " + name;
        return false;
      }
      *out.End() = probe;
      out.Added(1);
      continue;
    }
    const std::size_t want = out.Room() < kReadStep ? out.Room() : kReadStep;
    const std::size_t got = std::fread(out.End(), 1, want, file);
    out.Added(got);
    if (got < want) break;
  }
  if (std::ferror(file) != 0) {
    error = std::string("cannot read ") + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ReadHex(std::FILE* file, const char* name, Buffer& out,
             std::string& error) {
  HexParser parser(name);
  unsigned char chunk[kChunkSize];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (!parser.Feed(chunk, got, out, error)) return false;
  }
  if (std::ferror(file) != 0) {
    error = std::string("cannot read ") + name + ": " + std::strerror(errno);
    return false;
  }
  return parser.Finish(error);
}

}  // namespace

Buffer::~Buffer() { std::free(bytes_); }

const unsigned char* Buffer::data() const {
  static const unsigned char kNothing = 0;
  return bytes_ == nullptr ? &kNothing : bytes_;
}

bool Buffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(bytes_, capacity);
  if (grown == nullptr) return false;
  bytes_ = static_cast<unsigned char*>(grown);
  capacity_ = capacity;
  return true;
}

bool Buffer::Grow(bool& atLimit) {
  atLimit = capacity_ >= kMaxBuffer;
  if (atLimit) return false;
  std::size_t next = capacity_ < kChunkSize ? kChunkSize : capacity_;
  next = next > kMaxBuffer - next ? kMaxBuffer : next * 2;
  return Reserve(next);
}

void Buffer::Fit() {
  if (size_ == capacity_ || size_ == 0) return;
  // Shrinking gives back memory and keeps the bytes; should it fail, the
  // larger buffer serves as well.
  void* fitted = std::realloc(bytes_, size_);
  if (fitted == nullptr) return;
  bytes_ = static_cast<unsigned char*>(fitted);
  capacity_ = size_;
}

bool ReadInput(const char* path, const char* name, Form form, Buffer& bytes,
               std::string& error) {
  const Source source(path);
  if (source.file() == nullptr) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return false;
  }
  std::uint64_t size = 0;
  if (RegularFileSize(source.file(), size)) {
    // One buffer for all of it, sized once: hex text describes at most
    // half its length in bytes.
    const std::uint64_t most = form == Form::Hex ? size / 2 : size;
    if (most > kMaxBlockBytes) {
      if (form == Form::Binary) {
        error = std::string(name) + " holds " + Decimal(size) +
                " bytes; a block has at most " + Decimal(kMaxBlockBytes);
        return false;
      }
      size = kMaxBlockBytes;  // the text may hold comments
    } else {
      size = most;
    }
    if (size > kMaxBuffer || !bytes.Reserve(static_cast<std::size_t>(size))) {
      error =
          "not enough memory for the " + Decimal(size) + " bytes of " + name;
      return false;
    }
  }
  const bool read = form == Form::Hex
                        ? ReadHex(source.file(), name, bytes, error)
                        : ReadBinary(source.file(), name, bytes, error);
  if (!read) return false;
  bytes.Fit();
  return true;
}

}  // namespace QORV::Inspect
