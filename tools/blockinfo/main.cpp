// qorvmail-inspect: prints the fields of a registration block, an add-data
// block or a registration reply, and for one that the library's reader
// refuses, why and at which byte offset. `--help` gives the usage.
//
// The readers are the library's own (ReadRegBlock, ReadAddDataBlock,
// ReadRegReply), linked in, so the tool accepts exactly what a clerk
// accepts. String sizes follow the module's code page: the system's, or
// code page N with --code-page.
//
// Exit status: 0 when the reader accepts the bytes, 1 when it refuses them,
// 2 on a usage or input error.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Host.h"
#include "Input.h"
#include "QORVMail/Version.h"
#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"

namespace {

using QORV::Inspect::Buffer;
using QORV::Inspect::Form;
using QORV::Wire::Fault;
using QORV::Wire::FaultReport;

constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

// Strings and byte runs longer than this are cut unless --full is given:
// 16 rows of a dump, a few lines of a string.
constexpr std::size_t kScreenBytes = 256;

constexpr char kUsageLine[] =
    "usage: qorvmail-inspect (--reg | --add | --reply) [--hex | --binary]\n"
    "                        [--code-page N] [--full] FILE\n"
    "       qorvmail-inspect --help | --version\n";

constexpr char kHelp[] =
    "Prints the fields of a registration block, an add-data block or a\n"
    "registration reply as QORVMail's readers see them, and for one that\n"
    "they refuse, why and at which byte offset.\n"
    "\n"
    "  --reg            FILE holds a registration block "
    "(\"QORV.SYMSRC.REGISTER\")\n"
    "  --add            FILE holds an add-data block\n"
    "  --reply          FILE holds a registration reply\n"
    "  --hex            FILE is hex text (the default for a name ending in\n"
    "                   .hex)\n"
    "  --binary         FILE is the bytes themselves (the default for every\n"
    "                   other name and for standard input)\n"
    "  --code-page N    measure strings in code page N, not the system's\n"
    "  --full           print long strings and byte runs whole; without it\n"
    "                   they are cut after 256 bytes, with a note\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "A FILE of - reads standard input. Hex text is pairs of hex digits,\n"
    "with white space between pairs and '#' comments to the end of the\n"
    "line; any other character, or a digit without its pair, is an error\n"
    "that names its line and column. A block has at most 4294967295\n"
    "bytes.\n"
    "\n"
    "Exit status: 0 the reader accepts the bytes, 1 it refuses them,\n"
    "2 a usage or input error.\n";

enum class Kind { None, Reg, Add, Reply };
enum class Action { Inspect, Help, Version, Fail };
enum class FormChoice { ByName, Hex, Binary };

struct Options {
  Kind kind = Kind::None;
  FormChoice form = FormChoice::ByName;
  bool useCodePage = false;
  unsigned int codePage = 0;
  bool full = false;
  const char* path = nullptr;
};

// Every usage error goes through here: the reason, then how to ask for
// help.
Action UsageError(const std::string& reason) {
  std::fprintf(stderr, "qorvmail-inspect: %s\n%s", reason.c_str(), kUsageLine);
  std::fputs("Try 'qorvmail-inspect --help' for more.\n", stderr);
  return Action::Fail;
}

bool ParseNumber(const char* text, unsigned int& number) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFu) return false;
  number = static_cast<unsigned int>(value);
  return true;
}

Action TakeCodePage(const char* text, Options& options) {
  if (!ParseNumber(text, options.codePage)) {
    return UsageError(std::string("--code-page needs a number, not '") +
                      (text == nullptr ? "" : text) + "'");
  }
  if (!QORV::Inspect::IsKnownCodePage(options.codePage)) {
    return UsageError("--code-page " + std::to_string(options.codePage) +
                      ": not a code page known here");
  }
  options.useCodePage = true;
  return Action::Inspect;
}

Action SetKind(Kind kind, Options& options) {
  if (options.kind != Kind::None) {
    return UsageError("give one of --reg, --add, --reply");
  }
  options.kind = kind;
  return Action::Inspect;
}

Action SetForm(FormChoice form, Options& options) {
  if (options.form != FormChoice::ByName) {
    return UsageError("give --hex or --binary, not both");
  }
  options.form = form;
  return Action::Inspect;
}

// Applies the option `arg`. `next` is the argument after it, which
// --code-page takes (then `tookNext` is set).
Action TakeOption(const std::string& arg, const char* next, bool& tookNext,
                  Options& options) {
  if (arg == "--help") return Action::Help;
  if (arg == "--version") return Action::Version;
  if (arg == "--reg") return SetKind(Kind::Reg, options);
  if (arg == "--add") return SetKind(Kind::Add, options);
  if (arg == "--reply") return SetKind(Kind::Reply, options);
  if (arg == "--hex") return SetForm(FormChoice::Hex, options);
  if (arg == "--binary") return SetForm(FormChoice::Binary, options);
  if (arg == "--full") {
    options.full = true;
    return Action::Inspect;
  }
  if (arg == "--code-page") {
    tookNext = next != nullptr;
    return TakeCodePage(next, options);
  }
  const std::string codePageEquals = "--code-page=";
  if (arg.compare(0, codePageEquals.size(), codePageEquals) == 0) {
    return TakeCodePage(arg.c_str() + codePageEquals.size(), options);
  }
  return UsageError("unknown option " + arg);
}

Action ParseOptions(int argc, char** argv, Options& options) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
      continue;
    }
    // "-" is a FILE too: standard input.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      if (options.path != nullptr) return UsageError("one FILE only");
      options.path = argv[i];
      continue;
    }
    bool tookNext = false;
    const Action action = TakeOption(arg, i + 1 < argc ? argv[i + 1] : nullptr,
                                     tookNext, options);
    if (action != Action::Inspect) return action;
    if (tookNext) ++i;
  }
  if (options.kind == Kind::None) {
    return UsageError("give one of --reg, --add, --reply");
  }
  if (options.path == nullptr) return UsageError("no FILE given");
  return Action::Inspect;
}

// Hex text by the flag, or else by the name: "*.hex" (any case) is hex
// text; every other name, and standard input, is bytes.
Form FormOf(const Options& options) {
  if (options.form != FormChoice::ByName) {
    return options.form == FormChoice::Hex ? Form::Hex : Form::Binary;
  }
  const std::size_t length = std::strlen(options.path);
  const char* suffix = options.path + (length < 4 ? 0 : length - 4);
  const bool hex = length >= 4 && suffix[0] == '.' &&
                   (suffix[1] | 0x20) == 'h' && (suffix[2] | 0x20) == 'e' &&
                   (suffix[3] | 0x20) == 'x';
  return hex ? Form::Hex : Form::Binary;
}

// --- Output ----------------------------------------------------------------

// The bytes being explained.
struct Block {
  const unsigned char* data;  // never null
  std::size_t size;
};

std::string Decimal(std::size_t value) { return std::to_string(value); }

// "1 byte", "2 bytes".
std::string Count(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void Field(std::size_t offset, const char* name, const std::string& value) {
  std::printf("  %6zu  %-15s %s\n", offset, name, value.c_str());
}

// The start of a field's line, for values that are printed piece by piece.
void FieldStart(std::size_t offset, const char* name) {
  std::printf("  %6zu  %-15s ", offset, name);
}

void PrintHex(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::printf(i == 0 ? "%02x" : " %02x", bytes[i]);
  }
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

std::string Missing(const Block& block) {
  return "(missing: the bytes end at " + Decimal(block.size) + ")";
}

// A 32-bit field at `offset`, or a note that the bytes end before it.
std::string Fixed32At(const Block& block, std::size_t offset) {
  if (!QORV::Wire::RangeInside(block.size, offset, 4)) return Missing(block);
  return Number32(QORV::Wire::DecodeFixed32(block.data + offset));
}

std::string BytesAt(const Block& block, std::size_t offset, std::size_t count) {
  if (!QORV::Wire::RangeInside(block.size, offset, count)) {
    return Missing(block);
  }
  return HexBytes(block.data + offset, count);
}

std::string ByteAt(const Block& block, std::size_t offset) {
  return offset < block.size ? Decimal(block.data[offset]) : Missing(block);
}

// The note for a string or byte run that was cut.
void CutNote(const char* what, std::size_t shown, std::size_t count) {
  std::printf("note: %s: %s shown of %zu; --full prints all\n", what,
              Count(shown, "byte").c_str(), count);
}

// `count` bytes of `text` in double quotes, with every byte outside
// printable ASCII, and the quote and backslash, written as an escape.
void PrintQuoted(const char* text, std::size_t count) {
  std::putchar('"');
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      std::printf("\\%c", c);
    } else if (c >= 0x20 && c < 0x7f) {
      std::putchar(c);
    } else {
      std::printf("\\x%02x", c);
    }
  }
  std::putchar('"');
}

// A string of a registration block: its text, the bytes it occupies and its
// size by the size rule in the module's code page, which is one less when
// it ends in a lead byte without its trail byte.
void RegText(std::size_t offset, const char* name, const char* text,
             bool full) {
  const std::size_t length = std::strlen(text);
  const std::size_t shown =
      full || length <= kScreenBytes ? length : kScreenBytes;
  const std::size_t size = QORV::Wire::MeasureText(text);
  FieldStart(offset, name);
  PrintQuoted(text, shown);
  std::printf("%s  (%s with its NUL; size %zu)", shown < length ? "..." : "",
              Count(length + 1, "byte").c_str(), size);
  if (size != length + 1) {
    std::printf("; ends in a lead byte without its trail byte");
  }
  std::putchar('\n');
  if (shown < length) CutNote(name, shown, length);
}

// The bytes as text, with a dot for each byte outside printable ASCII.
void PrintPrintable(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = bytes[i];
    std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
  }
}

// Bytes in hex and as text: up to 16 on the field's line, more on lines of
// their own, cut after a screen unless --full.
void DumpField(std::size_t offset, const char* name, const unsigned char* bytes,
               std::size_t count, bool full) {
  if (count == 0) {
    Field(offset, name, "(none)");
    return;
  }
  if (count <= 16) {
    FieldStart(offset, name);
    PrintHex(bytes, count);
    std::fputs("  |", stdout);
    PrintPrintable(bytes, count);
    std::fputs("|\n", stdout);
    return;
  }
  Field(offset, name, Count(count, "byte") + ":");
  const std::size_t shown =
      full || count <= kScreenBytes ? count : kScreenBytes;
  for (std::size_t row = 0; row < shown; row += 16) {
    const std::size_t n = shown - row < 16 ? shown - row : 16;
    std::printf("  %6zu    ", offset + row);
    PrintHex(bytes + row, n);
    std::printf("%*s  |", static_cast<int>(3 * (16 - n)), "");
    PrintPrintable(bytes + row, n);
    std::fputs("|\n", stdout);
  }
  if (shown < count) CutNote(name, shown, count);
}

// The bytes behind the last field that the reader uses.
void Trailing(const Block& block, std::size_t from, const char* what,
              bool full) {
  if (from >= block.size) {
    Field(block.size, what, "(none)");
    return;
  }
  DumpField(from, what, block.data + from, block.size - from, full);
}

// Why a reader refused: a short reason that scripts can match, and the
// detail.
std::string Reason(Kind kind, const FaultReport& report, const Block& block) {
  using namespace QORV::Wire;
  const auto at = [&block](std::size_t offset) {
    return Decimal(DecodeFixed32(block.data + offset));
  };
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
      return "too short (" + Count(block.size, "byte") + ", " + part +
             " takes " + Decimal(fixed) + ")";
    }
    case Fault::OffsetPastEnd:
      return "offset past the end (the text1 offset " + at(kRegText1OffsetAt) +
             " lies outside the " + Count(block.size, "byte") + ")";
    case Fault::Text1NotTerminated:
      return "text1 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::Text2NotTerminated:
      return "text2 not terminated (no NUL from offset " +
             Decimal(report.offset) + " to the end)";
    case Fault::PayloadPastEnd:
      return "payload past the end (" +
             Count(DecodeFixed32(block.data + kAddLengthAt), "byte") +
             " from offset " + at(kAddPayloadOffsetAt) + " in " +
             Decimal(block.size) + ")";
    case Fault::InfoPastEnd:
      return "information past the end (" +
             Count(DecodeFixed32(block.data + kReplyInfoLengthAt), "byte") +
             " from offset " + Decimal(kReplyHeaderSize) + " in " +
             Decimal(block.size) + ")";
  }
  return "unknown fault";
}

int Verdict(Kind kind, const FaultReport& report, const Block& block) {
  if (report.ok()) {
    std::printf("accepted\n");
    return kAccepted;
  }
  std::printf("refused at byte offset %zu: %s\n", report.offset,
              Reason(kind, report, block).c_str());
  return kRefused;
}

// --- The three kinds -------------------------------------------------------

int InspectReg(const Block& block, bool full) {
  using namespace QORV::Wire;
  std::printf("registration block, %s\n", Count(block.size, "byte").c_str());
  Field(kRegValue1At, "value1", Fixed32At(block, kRegValue1At));
  Field(kRegValue2At, "value2", Fixed32At(block, kRegValue2At));
  Field(kRegText1OffsetAt, "text1 offset", Fixed32At(block, kRegText1OffsetAt));
  Field(kRegText2OffsetAt, "text2 offset", Fixed32At(block, kRegText2OffsetAt));
  Field(kRegValue3At, "value3", Fixed32At(block, kRegValue3At));

  QORVSymSrcRegData record{};
  const FaultReport report = ReadRegBlock(block.data, block.size, record);
  if (!report.ok()) return Verdict(Kind::Reg, report, block);

  const auto at = [&block](const char* p) {
    return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(p) -
                                    block.data);
  };
  const std::size_t text1At = at(record.text1);
  const std::size_t text2At = at(record.text2);
  RegText(text1At, "text1", record.text1, full);
  RegText(text2At, "text2", record.text2, full);
  Trailing(block, text2At + std::strlen(record.text2) + 1, "after text2", full);

  if (text1At != kRegImageSize) {
    std::printf("note: writers store text1 offset %zu\n", kRegImageSize);
  }
  if (DecodeFixed32(block.data + kRegText2OffsetAt) != text2At) {
    std::printf(
        "note: the stored text2 offset is not read; text2 is the string "
        "after text1's NUL, at %zu\n",
        text2At);
  }
  RegLayout layout{};
  if (LayOutRegBlock(record, layout) && layout.blockSize != block.size) {
    std::printf("note: a writer makes this record into %s\n",
                Count(layout.blockSize, "byte").c_str());
  }
  return Verdict(Kind::Reg, report, block);
}

int InspectAdd(const Block& block, bool full) {
  using namespace QORV::Wire;
  std::printf("add-data block, %s\n", Count(block.size, "byte").c_str());
  Field(kAddSsIdAt, "ssId", ByteAt(block, kAddSsIdAt));
  Field(kAddExtensionAt, "sourceId[1..7]", BytesAt(block, kAddExtensionAt, 7));
  Field(kAddLengthAt, "length", Fixed32At(block, kAddLengthAt));
  Field(kAddPayloadOffsetAt, "payload offset",
        Fixed32At(block, kAddPayloadOffsetAt));
  Field(kAddExtraAt, "extra0..extra4", BytesAt(block, kAddExtraAt, 5));
  Field(kAddTailAt, "last three", BytesAt(block, kAddTailAt, 3));

  QORVAddData record;
  const FaultReport report = ReadAddDataBlock(block.data, block.size, record);
  if (!report.ok()) return Verdict(Kind::Add, report, block);

  const auto* payload = static_cast<const unsigned char*>(record.data);
  const auto payloadAt = static_cast<std::size_t>(payload - block.data);
  DumpField(payloadAt, "payload", payload, record.length, full);
  if (payloadAt == kAddImageSize) {
    Trailing(block, payloadAt + record.length, "after payload", full);
  } else {
    std::printf("note: writers store payload offset %zu\n", kAddImageSize);
  }
  if (record.sourceId.ssId == 0) {
    std::printf("note: SS_ID 0 passes every clerk's filter\n");
  }
  return Verdict(Kind::Add, report, block);
}

int InspectReply(const Block& block, bool full) {
  using namespace QORV::Wire;
  std::printf("registration reply, %s\n", Count(block.size, "byte").c_str());
  std::string id = ByteAt(block, kReplySsIdAt);
  if (block.size > kReplySsIdAt && block.data[kReplySsIdAt] == 0) {
    id += " (invalid SS_ID)";
  }
  Field(kReplySsIdAt, "SS_ID", id);
  Field(kReplySsIdAt + 1, "unused", BytesAt(block, kReplySsIdAt + 1, 7));
  Field(kReplyInfoLengthAt, "info length",
        Fixed32At(block, kReplyInfoLengthAt));

  RegReplyView reply{};
  const FaultReport report = ReadRegReply(block.data, block.size, reply);
  if (!report.ok()) return Verdict(Kind::Reply, report, block);

  DumpField(kReplyHeaderSize, "information", reply.info, reply.infoLength,
            full);
  const std::size_t end = kReplyHeaderSize + reply.infoLength;
  if (end < block.size) Trailing(block, end, "not read", full);
  return Verdict(Kind::Reply, report, block);
}

int Inspect(const Options& options) {
  const char* name =
      std::strcmp(options.path, "-") == 0 ? "standard input" : options.path;
  const Form form = FormOf(options);
  Buffer input;
  std::string error;
  if (!QORV::Inspect::ReadInput(options.path, name, form, input, error)) {
    std::fprintf(stderr, "qorvmail-inspect: %s\n", error.c_str());
    return kUsageError;
  }

  if (options.useCodePage) {
    QORV::Platform::CodePageOverride::Use(options.codePage);
  } else {
    QORV::Platform::TakeCodePage();
  }
  std::printf(
      "%s: %s, code page %u (%s)\n", name,
      form == Form::Hex ? "hex text" : "binary",
      QORV::Platform::CodePageOverride::Current(),
      QORV::Platform::HasLeadBytes() ? "with lead bytes" : "no lead bytes");

  const Block block{input.data(), input.size()};
  switch (options.kind) {
    case Kind::Reg:
      return InspectReg(block, options.full);
    case Kind::Add:
      return InspectAdd(block, options.full);
    case Kind::Reply:
      return InspectReply(block, options.full);
    case Kind::None:
      break;
  }
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = kUsageError;
  switch (ParseOptions(argc, argv, options)) {
    case Action::Help:
      std::fputs(kUsageLine, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      status = kAccepted;
      break;
    case Action::Version:
      std::printf("qorvmail-inspect (QORVMail) %d.%d.%d\n",
                  QORVMAIL_VERSION_MAJOR, QORVMAIL_VERSION_MINOR,
                  QORVMAIL_VERSION_PATCH);
      status = kAccepted;
      break;
    case Action::Inspect:
      status = Inspect(options);
      break;
    case Action::Fail:
      return kUsageError;
  }
  // Output that did not reach its destination (a full disk, a closed pipe)
  // is an error too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "qorvmail-inspect: cannot write the output: %s\n",
                 std::strerror(errno));
    return kUsageError;
  }
  return status;
}
