// qorvmail-inspect: prints the fields of a registration block, an add-data
// block or a registration reply, and for one that the library's reader
// refuses, why and at which byte offset.
//
//   qorvmail-inspect (--reg | --add | --reply) [--code-page N] [--binary] FILE
//
// FILE holds the bytes themselves or hex text: pairs of hex digits, with or
// without white space between them, where '#' starts a comment that runs to
// the end of the line. A file made only of such text is read as hex unless
// --binary is given.
//
// The readers are the library's own (ReadRegBlock, ReadAddDataBlock,
// ReadRegReply), linked in, so the tool accepts exactly what a clerk
// accepts. String sizes follow the module's code page: the system's, or
// code page N with --code-page.
//
// Exit status: 0 when the reader accepts the bytes, 1 when it refuses them,
// 2 on a usage or input error.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"

namespace {

using Bytes = std::vector<unsigned char>;
using QORV::Wire::Fault;
using QORV::Wire::FaultReport;

constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

constexpr char kUsage[] =
    "usage: qorvmail-inspect (--reg | --add | --reply) [--code-page N] "
    "[--binary] FILE\n"
    "  --reg        FILE holds a registration block "
    "(\"QORV.SYMSRC.REGISTER\")\n"
    "  --add        FILE holds an add-data block\n"
    "  --reply      FILE holds a registration reply\n"
    "  --code-page  measure strings in code page N, not the system's\n"
    "  --binary     read FILE as bytes even if it looks like hex text\n";

enum class Kind { None, Reg, Add, Reply };

struct Options {
  Kind kind = Kind::None;
  bool useCodePage = false;
  unsigned int codePage = 0;
  bool binary = false;
  const char* path = nullptr;
};

bool ParseCodePage(const char* text, unsigned int& codePage) {
  if (text == nullptr || std::isdigit(static_cast<unsigned char>(*text)) == 0) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFu) return false;
  codePage = static_cast<unsigned int>(value);
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    Kind kind = Kind::None;
    if (arg == "--reg") {
      kind = Kind::Reg;
    } else if (arg == "--add") {
      kind = Kind::Add;
    } else if (arg == "--reply") {
      kind = Kind::Reply;
    } else if (arg == "--code-page") {
      if (i + 1 >= argc || !ParseCodePage(argv[i + 1], options.codePage)) {
        std::fprintf(stderr, "qorvmail-inspect: --code-page needs a number\n");
        return false;
      }
      options.useCodePage = true;
      ++i;
      continue;
    } else if (arg == "--binary") {
      options.binary = true;
      continue;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "qorvmail-inspect: unknown option %s\n", argv[i]);
      return false;
    } else {
      if (options.path != nullptr) {
        std::fprintf(stderr, "qorvmail-inspect: one file only\n");
        return false;
      }
      options.path = argv[i];
      continue;
    }
    if (options.kind != Kind::None) {
      std::fprintf(stderr, "qorvmail-inspect: one of --reg, --add, --reply\n");
      return false;
    }
    options.kind = kind;
  }
  return options.kind != Kind::None && options.path != nullptr;
}

// --- Input -----------------------------------------------------------------

bool ReadFile(const char* path, Bytes& bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when `text` is made only of hex digits, white space and comments,
// and holds at least one digit.
bool LooksLikeHex(const Bytes& text) {
  bool digits = false;
  bool comment = false;
  for (const unsigned char c : text) {
    if (comment) {
      comment = c != '\n';
    } else if (c == '#') {
      comment = true;
    } else if (HexValue(c) >= 0) {
      digits = true;
    } else if (!IsHexSpace(c)) {
      return false;
    }
  }
  return digits;
}

// Turns hex text into bytes. A byte's two digits may not be split by white
// space. False, with `error` set, on a lone digit.
bool ParseHex(const Bytes& text, Bytes& parsed, std::string& error) {
  int high = -1;
  bool comment = false;
  for (const unsigned char c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    const int value = HexValue(c);
    if (value >= 0) {
      if (high < 0) {
        high = value;
      } else {
        parsed.push_back(static_cast<unsigned char>(high * 16 + value));
        high = -1;
      }
      continue;
    }
    if (high >= 0) {
      error = "a hex digit without its pair after byte " +
              std::to_string(parsed.size());
      return false;
    }
    comment = c == '#';
  }
  if (high >= 0) {
    error = "a hex digit without its pair at the end";
    return false;
  }
  return true;
}

// --- Output ----------------------------------------------------------------

// The start of `bytes`, never null, so that the readers always see a block,
// even an empty one.
const unsigned char* Start(const Bytes& bytes) {
  static const unsigned char kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

void Field(std::size_t offset, const char* name, const std::string& value) {
  std::printf("  %6zu  %-15s %s\n", offset, name, value.c_str());
}

std::string HexBytes(const unsigned char* bytes, std::size_t count) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i != 0) out += ' ';
    out += hex;
  }
  return out;
}

std::string Number32(std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu (0x%08lx)",
                static_cast<unsigned long>(value),
                static_cast<unsigned long>(value));
  return text;
}

std::string Decimal(std::size_t value) { return std::to_string(value); }

// A 32-bit field at `offset`, or a note that the bytes end before it.
std::string Fixed32At(const Bytes& bytes, std::size_t offset) {
  if (!QORV::Wire::RangeInside(bytes.size(), offset, 4)) {
    return "(missing: the bytes end at " + Decimal(bytes.size()) + ")";
  }
  return Number32(QORV::Wire::DecodeFixed32(bytes.data() + offset));
}

std::string BytesAt(const Bytes& bytes, std::size_t offset, std::size_t count) {
  if (!QORV::Wire::RangeInside(bytes.size(), offset, count)) {
    return "(missing: the bytes end at " + Decimal(bytes.size()) + ")";
  }
  return HexBytes(bytes.data() + offset, count);
}

// `text` in double quotes, with every byte outside printable ASCII, and the
// quote and backslash, written as an escape.
std::string Quoted(const char* text) {
  std::string out = "\"";
  char escape[8];
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return out + "\"";
}

// A string of a registration block: its text, the bytes it occupies and its
// size by the size rule in the module's code page, which is one less when
// it ends in a lead byte without its trail byte.
std::string RegText(const char* text) {
  const std::size_t occupies = std::strlen(text) + 1;
  const std::size_t size = QORV::Wire::MeasureText(text);
  std::string out = Quoted(text) + "  (" + Decimal(occupies) +
                    " bytes with its NUL; size " + Decimal(size) + ")";
  if (size != occupies) out += "; ends in a lead byte without its trail byte";
  return out;
}

// The bytes as text, with a dot for each byte outside printable ASCII.
std::string Printable(const unsigned char* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = bytes[i];
    text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
  }
  return text;
}

// Bytes in hex and as text: up to 16 on the field's line, more on lines of
// their own.
void DumpField(std::size_t offset, const char* name, const unsigned char* bytes,
               std::size_t count) {
  if (count == 0) {
    Field(offset, name, "(none)");
    return;
  }
  if (count <= 16) {
    Field(offset, name,
          HexBytes(bytes, count) + "  |" + Printable(bytes, count) + "|");
    return;
  }
  Field(offset, name, Decimal(count) + " bytes:");
  for (std::size_t row = 0; row < count; row += 16) {
    const std::size_t n = count - row < 16 ? count - row : 16;
    std::printf("  %6zu    %-47s  |%s|\n", offset + row,
                HexBytes(bytes + row, n).c_str(),
                Printable(bytes + row, n).c_str());
  }
}

// The bytes behind the last field that the reader uses.
void Trailing(const Bytes& bytes, std::size_t from, const char* what) {
  if (from >= bytes.size()) {
    Field(bytes.size(), what, "(none)");
    return;
  }
  DumpField(from, what, bytes.data() + from, bytes.size() - from);
}

// Why a reader refused: a short reason that scripts can match, and the
// detail.
std::string Reason(Kind kind, const FaultReport& report, const Bytes& bytes) {
  using namespace QORV::Wire;
  switch (report.fault) {
    case Fault::None:
      return "accepted";
    case Fault::NoData:
      return "no data";
    case Fault::TooShort: {
      const std::size_t fixed = kind == Kind::Reg   ? kRegFixedSize
                                : kind == Kind::Add ? kAddFixedSize
                                                    : kReplyHeaderSize;
      const char* part = kind == Kind::Reply ? "its header" : "its fixed part";
      return "too short (" + Decimal(bytes.size()) + " bytes, " + part +
             " takes " + Decimal(fixed) + ")";
    }
    case Fault::OffsetPastEnd:
      return "offset past the end (the text1 offset " +
             Decimal(DecodeFixed32(bytes.data() + kRegText1OffsetAt)) +
             " lies outside the " + Decimal(bytes.size()) + " bytes)";
    case Fault::Text1NotTerminated:
      return "text1 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::Text2NotTerminated:
      return "text2 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::PayloadPastEnd:
      return "payload past the end (" +
             Decimal(DecodeFixed32(bytes.data() + kAddLengthAt)) +
             " bytes from offset " +
             Decimal(DecodeFixed32(bytes.data() + kAddPayloadOffsetAt)) +
             " in " + Decimal(bytes.size()) + ")";
    case Fault::InfoPastEnd:
      return "information past the end (" +
             Decimal(DecodeFixed32(bytes.data() + kReplyInfoLengthAt)) +
             " bytes from offset " + Decimal(kReplyHeaderSize) + " in " +
             Decimal(bytes.size()) + ")";
  }
  return "unknown fault";
}

int Verdict(Kind kind, const FaultReport& report, const Bytes& bytes) {
  if (report.fault == Fault::None) {
    std::printf("accepted\n");
    return kAccepted;
  }
  std::printf("refused at byte offset %zu: %s\n", report.offset,
              Reason(kind, report, bytes).c_str());
  return kRefused;
}

// --- The three kinds -------------------------------------------------------

int InspectReg(const Bytes& bytes) {
  using namespace QORV::Wire;
  std::printf("registration block, %zu bytes\n", bytes.size());
  Field(kRegValue1At, "value1", Fixed32At(bytes, kRegValue1At));
  Field(kRegValue2At, "value2", Fixed32At(bytes, kRegValue2At));
  Field(kRegText1OffsetAt, "text1 offset", Fixed32At(bytes, kRegText1OffsetAt));
  Field(kRegText2OffsetAt, "text2 offset", Fixed32At(bytes, kRegText2OffsetAt));
  Field(kRegValue3At, "value3", Fixed32At(bytes, kRegValue3At));

  QORVSymSrcRegData record{};
  const FaultReport report = ReadRegBlock(Start(bytes), bytes.size(), record);
  if (report.fault != Fault::None) return Verdict(Kind::Reg, report, bytes);

  const auto at = [&bytes](const char* p) {
    return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(p) -
                                    bytes.data());
  };
  const std::size_t text1At = at(record.text1);
  const std::size_t text2At = at(record.text2);
  Field(text1At, "text1", RegText(record.text1));
  Field(text2At, "text2", RegText(record.text2));
  Trailing(bytes, text2At + std::strlen(record.text2) + 1, "after text2");

  if (text1At != kRegImageSize) {
    std::printf("note: writers store text1 offset %zu\n", kRegImageSize);
  }
  if (DecodeFixed32(bytes.data() + kRegText2OffsetAt) != text2At) {
    std::printf(
        "note: the stored text2 offset is not read; text2 is the string "
        "after text1's NUL, at %zu\n",
        text2At);
  }
  RegLayout layout{};
  if (LayOutRegBlock(record, layout) && layout.blockSize != bytes.size()) {
    std::printf("note: a writer makes this record into %llu bytes\n",
                static_cast<unsigned long long>(layout.blockSize));
  }
  return Verdict(Kind::Reg, report, bytes);
}

int InspectAdd(const Bytes& bytes) {
  using namespace QORV::Wire;
  std::printf("add-data block, %zu bytes\n", bytes.size());
  Field(kAddSsIdAt, "ssId",
        bytes.empty() ? "(missing: the bytes end at 0)"
                      : Decimal(bytes[kAddSsIdAt]));
  Field(kAddExtensionAt, "sourceId[1..7]", BytesAt(bytes, kAddExtensionAt, 7));
  Field(kAddLengthAt, "length", Fixed32At(bytes, kAddLengthAt));
  Field(kAddPayloadOffsetAt, "payload offset",
        Fixed32At(bytes, kAddPayloadOffsetAt));
  Field(kAddExtraAt, "extra0..extra4", BytesAt(bytes, kAddExtraAt, 5));
  Field(kAddTailAt, "last three", BytesAt(bytes, kAddTailAt, 3));

  QORVAddData record;
  const FaultReport report =
      ReadAddDataBlock(Start(bytes), bytes.size(), record);
  if (report.fault != Fault::None) return Verdict(Kind::Add, report, bytes);

  const auto* payload = static_cast<const unsigned char*>(record.data);
  const auto payloadAt = static_cast<std::size_t>(payload - bytes.data());
  DumpField(payloadAt, "payload", payload, record.length);
  if (payloadAt == kAddImageSize) {
    Trailing(bytes, payloadAt + record.length, "after payload");
  } else {
    std::printf("note: writers store payload offset %zu\n", kAddImageSize);
  }
  if (record.sourceId.ssId == 0) {
    std::printf("note: SS_ID 0 passes every clerk's filter\n");
  }
  return Verdict(Kind::Add, report, bytes);
}

int InspectReply(const Bytes& bytes) {
  using namespace QORV::Wire;
  std::printf("registration reply, %zu bytes\n", bytes.size());
  std::string id = bytes.empty() ? "(missing: the bytes end at 0)"
                                 : Decimal(bytes[kReplySsIdAt]);
  if (!bytes.empty() && bytes[kReplySsIdAt] == 0) id += " (invalid SS_ID)";
  Field(kReplySsIdAt, "SS_ID", id);
  Field(kReplySsIdAt + 1, "unused", BytesAt(bytes, kReplySsIdAt + 1, 7));
  Field(kReplyInfoLengthAt, "info length",
        Fixed32At(bytes, kReplyInfoLengthAt));

  RegReplyView reply{};
  const FaultReport report = ReadRegReply(Start(bytes), bytes.size(), reply);
  if (report.fault != Fault::None) return Verdict(Kind::Reply, report, bytes);

  DumpField(kReplyHeaderSize, "information", reply.info, reply.infoLength);
  const std::size_t end = kReplyHeaderSize + reply.infoLength;
  if (end < bytes.size()) Trailing(bytes, end, "not read");
  return Verdict(Kind::Reply, report, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }

  Bytes input;
  if (!ReadFile(options.path, input)) {
    std::fprintf(stderr, "qorvmail-inspect: cannot read %s: %s\n", options.path,
                 std::strerror(errno));
    return kUsageError;
  }
  const bool hex = !options.binary && LooksLikeHex(input);
  Bytes parsed;
  if (hex) {
    std::string error;
    if (!ParseHex(input, parsed, error)) {
      std::fprintf(stderr, "qorvmail-inspect: %s: %s\n", options.path,
                   error.c_str());
      return kUsageError;
    }
  }
  // An exact copy, so that a sanitizer sees any read past the end.
  const Bytes& source = hex ? parsed : input;
  const Bytes block(source.begin(), source.end());

  if (options.useCodePage) {
    QORV::Platform::CodePageOverride::Use(options.codePage);
  } else {
    QORV::Platform::TakeCodePage();
  }
  std::printf(
      "%s: %s, code page %u (%s)\n", options.path, hex ? "hex text" : "binary",
      QORV::Platform::CodePageOverride::Current(),
      QORV::Platform::HasLeadBytes() ? "with lead bytes" : "no lead bytes");

  switch (options.kind) {
    case Kind::Reg:
      return InspectReg(block);
    case Kind::Add:
      return InspectAdd(block);
    case Kind::Reply:
      return InspectReply(block);
    case Kind::None:
      break;
  }
  return kUsageError;
}
