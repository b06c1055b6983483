// qorvmail-inspect: prints the fields of a registration block, an add-data
// block or a registration reply, and for one that the library's reader
// refuses, why and at which byte offset. `--help` gives the usage.
//
// The readers are the library's own (ReadRegBlock, ReadAddDataBlock,
// ReadRegReply), linked in, so the tool accepts exactly what a clerk
// accepts. String sizes follow the module's code page: the system's, or
// code page N with --code-page.
// With --encode it does the reverse: it makes a block from the JSON lines
// that --json prints of it (Encode.h), byte for byte.
//
// Exit status: 0 when the reader accepts the bytes, 1 when it refuses them,
// 2 on a usage or input error.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Encode.h"
#include "Host.h"
#include "Input.h"
#include "Json.h"
#include "Refusal.h"
#include "Text.h"
#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"

namespace {

using QORV::Inspect::Buffer;
using QORV::Inspect::Count;
using QORV::Inspect::Decimal;
using QORV::Inspect::Form;
using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Wire::FaultReport;

constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = QORV::Tools::kUsageError;

// Strings and byte runs longer than this are cut unless --full is given:
// 16 rows of a dump, a few lines of a string.
constexpr std::size_t kScreenBytes = 256;

constexpr char kUsageLine[] =
    "usage: qorvmail-inspect (--reg | --add | --reply) [--hex | --binary]\n"
    "                        [--code-page N] [--full] [--json] FILE\n"
    "       qorvmail-inspect --encode (--reg | --add | --reply)\n"
    "                        [--output FILE] JSON\n"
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
    "  --json           print one JSON object a line instead: the input,\n"
    "                   the block, each field (strings and bytes whole),\n"
    "                   each note and the verdict\n"
    "  --encode         make the block from JSON, the lines that --json\n"
    "                   prints of it (edited or not), and write its bytes\n"
    "  --output FILE    with --encode, write them to FILE, a new file,\n"
    "                   rather than to standard output\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "With --encode every byte of the block must be given by a field, at\n"
    "its offset, and fields that overlap must agree: a string is its\n"
    "\"text\" (or its exact bytes, \"text_hex\") and a NUL, a number its\n"
    "\"value\" as 4 little-endian bytes (one byte for an SS_ID), a run of\n"
    "bytes its \"hex\". The block's size comes from the block line; a\n"
    "string's size and a run's byte count are not read, nor the input and\n"
    "note lines. A block line without a size lays the block out as the\n"
    "library's writers do, from the record's fields alone (values,\n"
    "strings, SS_ID, source identifier, extra bytes, payload,\n"
    "information; one left out is zero or empty): offsets, lengths and\n"
    "slack are not read. The library's reader must accept the block.\n"
    "\n"
    "A FILE of - reads standard input. Hex text is pairs of hex digits,\n"
    "with white space between pairs and '#' comments to the end of the\n"
    "line; any other character, or a digit without its pair, is an error\n"
    "that names its line and column. A block has at most 4294967295\n"
    "bytes. Strings are printed with every byte outside printable ASCII as\n"
    "\\xNN.\n"
    "\n"
    "Exit status: 0 the reader accepts the bytes, 1 it refuses them,\n"
    "2 a usage or input error (with --encode: JSON that is not such\n"
    "lines, or whose fields disagree or leave bytes out).\n";

enum class Kind { None, Reg, Add, Reply };
enum class FormChoice { ByName, Hex, Binary };

struct Options {
  Kind kind = Kind::None;
  FormChoice form = FormChoice::ByName;
  bool useCodePage = false;
  unsigned int codePage = 0;
  bool full = false;
  bool json = false;
  bool encode = false;
  const char* output = nullptr;
  const char* path = nullptr;
};

// Reads the command line into `options`; returns the exit status when the
// program is done already (help, version, a usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  QORV::Tools::CommandLine line("qorvmail-inspect", kUsageLine, kHelp,
                                {{"reg"},
                                 {"add"},
                                 {"reply"},
                                 {"hex"},
                                 {"binary"},
                                 {"code-page", "N"},
                                 {"full"},
                                 {"json"},
                                 {"encode"},
                                 {"output", "FILE"}});
  if (const auto done = line.Parse(argc, argv)) return done;
  const int kinds = (line.Has("reg") ? 1 : 0) + (line.Has("add") ? 1 : 0) +
                    (line.Has("reply") ? 1 : 0);
  if (kinds != 1) return line.Fail("give one of --reg, --add, --reply");
  options.kind = line.Has("reg")   ? Kind::Reg
                 : line.Has("add") ? Kind::Add
                                   : Kind::Reply;
  if (line.Has("hex") && line.Has("binary")) {
    return line.Fail("give --hex or --binary, not both");
  }
  if (line.Has("hex")) options.form = FormChoice::Hex;
  if (line.Has("binary")) options.form = FormChoice::Binary;
  if (const char* codePage = line.Value("code-page")) {
    unsigned long number = 0;
    if (!QORV::Tools::ParseWhole(codePage, 0, 0xFFFF, number)) {
      return line.Fail(std::string("--code-page needs a number, not '") +
                       codePage + "'");
    }
    options.codePage = static_cast<unsigned int>(number);
    if (!QORV::Inspect::IsKnownCodePage(options.codePage)) {
      return line.Fail("--code-page " + std::to_string(options.codePage) +
                       ": not a code page known here");
    }
    options.useCodePage = true;
  }
  options.full = line.Has("full");
  options.json = line.Has("json");
  options.encode = line.Has("encode");
  options.output = line.Value("output");
  if (options.encode &&
      (line.Has("hex") || line.Has("binary") || line.Has("code-page") ||
       options.full || options.json)) {
    return line.Fail(
        "--encode reads JSON and writes bytes: give none of --hex, "
        "--binary, --code-page, --full, --json");
  }
  if (options.output != nullptr && !options.encode) {
    return line.Fail("--output goes with --encode");
  }
  if (line.Operands().empty()) return line.Fail("no FILE given");
  if (line.Operands().size() > 1) return line.Fail("one FILE only");
  options.path = line.Operands()[0];
  return std::nullopt;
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

// Bytes in hex, a space between bytes.
std::string SpacedHex(const unsigned char* bytes, std::size_t count) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i != 0) out += ' ';
    out += hex;
  }
  return out;
}

// The bytes as text, with a dot for each byte outside printable ASCII.
std::string Printable(const unsigned char* bytes, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = bytes[i];
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
  }
  return out;
}

// Why a reader refused: a short reason that scripts can match, and the
// detail.
std::string Reason(Kind kind, const FaultReport& report, const Block& block) {
  const QORV::Inspect::BlockKind as =
      kind == Kind::Reg   ? QORV::Inspect::BlockKind::Reg
      : kind == Kind::Add ? QORV::Inspect::BlockKind::Add
                          : QORV::Inspect::BlockKind::Reply;
  return QORV::Inspect::RefusalReason(as, report, block.data, block.size);
}

// What the tool finds, as lines for people or, with --json, as one JSON
// object a line: {"event": "input" | "block" | "field" | "note" |
// "verdict", ...}. JSON is never cut.
class Report {
 public:
  Report(bool json, bool full) : json_(json), full_(full) {}

  void Input(const char* name, Form form) const {
    const char* formName = form == Form::Hex ? "hex text" : "binary";
    const unsigned int codePage = QORV::Platform::CodePageOverride::Current();
    const bool leadBytes = QORV::Platform::HasLeadBytes();
    if (json_) {
      Json event{{"event", "input"}};
      PutText(event, "name", name, std::strlen(name));
      event["form"] = form == Form::Hex ? "hex" : "binary";
      event["code_page"] = codePage;
      event["lead_bytes"] = leadBytes;
      Print(event);
      return;
    }
    std::printf("%s: %s, code page %u (%s)\n", name, formName, codePage,
                leadBytes ? "with lead bytes" : "no lead bytes");
  }

  // The kind of block and its size.
  void Title(Kind kind, const Block& block) const {
    if (json_) {
      const char* name = kind == Kind::Reg   ? "registration"
                         : kind == Kind::Add ? "add-data"
                                             : "reply";
      Print({{"event", "block"}, {"kind", name}, {"size", block.size}});
      return;
    }
    const char* name = kind == Kind::Reg   ? "registration block"
                       : kind == Kind::Add ? "add-data block"
                                           : "registration reply";
    std::printf("%s, %s\n", name, Count(block.size, "byte").c_str());
  }

  // A 32-bit field at `offset`, or that the bytes end before it.
  void Fixed32(const Block& block, std::size_t offset, const char* name) const {
    if (!QORV::Wire::RangeInside(block.size, offset, 4)) {
      Missing(block, offset, name);
      return;
    }
    const std::uint32_t value = QORV::Wire::DecodeFixed32(block.data + offset);
    if (json_) {
      Json event = FieldEvent(offset, name);
      event["value"] = value;
      Print(event);
      return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%lu (0x%08lx)",
                  static_cast<unsigned long>(value),
                  static_cast<unsigned long>(value));
    Field(offset, name, text);
  }

  // A byte at `offset`; `remark` follows its value for people when the
  // value is 0.
  void Byte(const Block& block, std::size_t offset, const char* name,
            const char* remarkOnZero = "") const {
    if (offset >= block.size) {
      Missing(block, offset, name);
      return;
    }
    const unsigned char value = block.data[offset];
    if (json_) {
      Json event = FieldEvent(offset, name);
      event["value"] = value;
      Print(event);
      return;
    }
    Field(offset, name, Decimal(value) + (value == 0 ? remarkOnZero : ""));
  }

  // `count` bytes at `offset` on the field's line, or that the bytes end
  // before them.
  void Bytes(const Block& block, std::size_t offset, std::size_t count,
             const char* name) const {
    if (!QORV::Wire::RangeInside(block.size, offset, count)) {
      Missing(block, offset, name);
      return;
    }
    if (json_) {
      Json event = FieldEvent(offset, name);
      event["hex"] = QORV::Tools::Hex(block.data + offset, count);
      Print(event);
      return;
    }
    Field(offset, name, SpacedHex(block.data + offset, count));
  }

  // A string of a registration block: its text, the bytes it occupies and
  // its size by the size rule in the module's code page, which is one less
  // when it ends in a lead byte without its trail byte.
  void Text(std::size_t offset, const char* name, const char* text) const {
    const std::size_t length = std::strlen(text);
    const std::size_t size = QORV::Wire::MeasureText(text);
    const bool leadAtEnd = size != length + 1;
    if (json_) {
      Json event = FieldEvent(offset, name);
      PutText(event, "text", text, length);
      event["bytes"] = length + 1;
      event["size"] = size;
      event["ends_in_lead_byte"] = leadAtEnd;
      Print(event);
      return;
    }
    const std::size_t shown = Shown(length);
    std::printf(
        "  %6zu  %-15s \"%s\"%s  (%s with its NUL; size %zu)%s\n", offset, name,
        QORV::Tools::Escaped(text, shown).c_str(), shown < length ? "..." : "",
        Count(length + 1, "byte").c_str(), size,
        leadAtEnd ? "; ends in a lead byte without its trail byte" : "");
    if (shown < length) CutNote(name, shown, length);
  }

  // Bytes in hex and as text: up to 16 on the field's line, more on lines
  // of their own, cut after a screen unless --full.
  void Dump(std::size_t offset, const char* name, const unsigned char* bytes,
            std::size_t count) const {
    if (json_) {
      Json event = FieldEvent(offset, name);
      event["bytes"] = count;
      event["hex"] = QORV::Tools::Hex(bytes, count);
      Print(event);
      return;
    }
    if (count == 0) {
      Field(offset, name, "(none)");
      return;
    }
    if (count <= 16) {
      Field(offset, name,
            SpacedHex(bytes, count) + "  |" + Printable(bytes, count) + "|");
      return;
    }
    Field(offset, name, Count(count, "byte") + ":");
    const std::size_t shown = Shown(count);
    for (std::size_t row = 0; row < shown; row += 16) {
      const std::size_t n = shown - row < 16 ? shown - row : 16;
      std::printf("  %6zu    %s%*s  |%s|\n", offset + row,
                  SpacedHex(bytes + row, n).c_str(),
                  static_cast<int>(3 * (16 - n)), "",
                  Printable(bytes + row, n).c_str());
    }
    if (shown < count) CutNote(name, shown, count);
  }

  // The bytes from `from` to the end, behind the last field that the
  // reader uses.
  void Trailing(const Block& block, std::size_t from, const char* what) const {
    if (from >= block.size) from = block.size;
    Dump(from, what, block.data + from, block.size - from);
  }

  void Note(const std::string& text) const {
    if (json_) {
      Print({{"event", "note"}, {"text", text}});
    } else {
      std::printf("note: %s\n", text.c_str());
    }
  }

  int Verdict(Kind kind, const FaultReport& report, const Block& block) const {
    if (report.ok()) {
      if (json_) {
        Print({{"event", "verdict"}, {"accepted", true}});
      } else {
        std::printf("accepted\n");
      }
      return kAccepted;
    }
    const std::string reason = Reason(kind, report, block);
    if (json_) {
      Print({{"event", "verdict"},
             {"accepted", false},
             {"offset", report.offset},
             {"reason", reason.substr(0, reason.find(" ("))},
             {"detail", reason}});
    } else {
      std::printf("refused at byte offset %zu: %s\n", report.offset,
                  reason.c_str());
    }
    return kRefused;
  }

 private:
  static void Print(const Json& event) {
    std::printf("%s\n", QORV::Tools::JsonLine(event).c_str());
  }
  static Json FieldEvent(std::size_t offset, const char* name) {
    return {{"event", "field"}, {"offset", offset}, {"name", name}};
  }
  static void Field(std::size_t offset, const char* name,
                    const std::string& value) {
    std::printf("  %6zu  %-15s %s\n", offset, name, value.c_str());
  }
  void Missing(const Block& block, std::size_t offset, const char* name) const {
    if (json_) {
      Json event = FieldEvent(offset, name);
      event["missing"] = true;
      Print(event);
    } else {
      Field(offset, name,
            "(missing: the bytes end at " + Decimal(block.size) + ")");
    }
  }
  // How many of `count` bytes a person sees.
  std::size_t Shown(std::size_t count) const {
    return full_ || count <= kScreenBytes ? count : kScreenBytes;
  }
  static void CutNote(const char* what, std::size_t shown, std::size_t count) {
    std::printf("note: %s: %s shown of %zu; --full prints all\n", what,
                Count(shown, "byte").c_str(), count);
  }

  const bool json_;
  const bool full_;
};

// --- The three kinds -------------------------------------------------------

int InspectReg(const Block& block, const Report& out) {
  using namespace QORV::Wire;
  out.Title(Kind::Reg, block);
  out.Fixed32(block, kRegValue1At, "value1");
  out.Fixed32(block, kRegValue2At, "value2");
  out.Fixed32(block, kRegText1OffsetAt, "text1 offset");
  out.Fixed32(block, kRegText2OffsetAt, "text2 offset");
  out.Fixed32(block, kRegValue3At, "value3");

  QORVSymSrcRegData record{};
  const FaultReport report = ReadRegBlock(block.data, block.size, record);
  if (!report.ok()) return out.Verdict(Kind::Reg, report, block);

  const auto at = [&block](const char* p) {
    return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(p) -
                                    block.data);
  };
  const std::size_t text1At = at(record.text1);
  const std::size_t text2At = at(record.text2);
  // Every byte of the block appears in some field, so that --encode can
  // give the block back from the JSON lines exactly.
  if (text1At > kRegImageSize) {
    out.Dump(kRegImageSize, "before text1", block.data + kRegImageSize,
             text1At - kRegImageSize);
  }
  out.Text(text1At, "text1", record.text1);
  out.Text(text2At, "text2", record.text2);
  out.Trailing(block, text2At + std::strlen(record.text2) + 1, "after text2");

  if (text1At != kRegImageSize) {
    out.Note("writers store text1 offset " + Decimal(kRegImageSize));
  }
  if (DecodeFixed32(block.data + kRegText2OffsetAt) != text2At) {
    out.Note(
        "the stored text2 offset is not read; text2 is the string after "
        "text1's NUL, at " +
        Decimal(text2At));
  }
  RegLayout layout{};
  if (LayOutRegBlock(record, layout) && layout.blockSize != block.size) {
    out.Note("a writer makes this record into " +
             Count(layout.blockSize, "byte"));
  }
  return out.Verdict(Kind::Reg, report, block);
}

int InspectAdd(const Block& block, const Report& out) {
  using namespace QORV::Wire;
  out.Title(Kind::Add, block);
  out.Byte(block, kAddSsIdAt, "ssId");
  out.Bytes(block, kAddExtensionAt, 7, "sourceId[1..7]");
  out.Fixed32(block, kAddLengthAt, "length");
  out.Fixed32(block, kAddPayloadOffsetAt, "payload offset");
  out.Bytes(block, kAddExtraAt, 5, "extra0..extra4");
  out.Bytes(block, kAddTailAt, 3, "last three");

  QORVAddData record;
  const FaultReport report = ReadAddDataBlock(block.data, block.size, record);
  if (!report.ok()) return out.Verdict(Kind::Add, report, block);

  const auto* payload = static_cast<const unsigned char*>(record.data);
  const auto payloadAt = static_cast<std::size_t>(payload - block.data);
  if (payloadAt > kAddImageSize) {
    out.Dump(kAddImageSize, "before payload", block.data + kAddImageSize,
             payloadAt - kAddImageSize);
  }
  out.Dump(payloadAt, "payload", payload, record.length);
  // A payload that starts inside the image leaves the bytes after the
  // image to the trailing run.
  const std::size_t payloadEnd = payloadAt + record.length;
  out.Trailing(block, payloadEnd > kAddImageSize ? payloadEnd : kAddImageSize,
               "after payload");
  if (payloadAt != kAddImageSize) {
    out.Note("writers store payload offset " + Decimal(kAddImageSize));
  }
  if (record.sourceId.ssId == 0) {
    out.Note("SS_ID 0 passes every clerk's filter");
  }
  return out.Verdict(Kind::Add, report, block);
}

int InspectReply(const Block& block, const Report& out) {
  using namespace QORV::Wire;
  out.Title(Kind::Reply, block);
  out.Byte(block, kReplySsIdAt, "SS_ID", " (invalid SS_ID)");
  out.Bytes(block, kReplySsIdAt + 1, 7, "unused");
  out.Fixed32(block, kReplyInfoLengthAt, "info length");

  RegReplyView reply{};
  const FaultReport report = ReadRegReply(block.data, block.size, reply);
  if (!report.ok()) return out.Verdict(Kind::Reply, report, block);

  out.Dump(kReplyHeaderSize, "information", reply.info, reply.infoLength);
  const std::size_t end = kReplyHeaderSize + reply.infoLength;
  if (end < block.size) out.Trailing(block, end, "not read");
  return out.Verdict(Kind::Reply, report, block);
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
  const Report out(options.json, options.full);
  out.Input(name, form);

  const Block block{input.data(), input.size()};
  switch (options.kind) {
    case Kind::Reg:
      return InspectReg(block, out);
    case Kind::Add:
      return InspectAdd(block, out);
    case Kind::Reply:
      return InspectReply(block, out);
    case Kind::None:
      break;
  }
  return kUsageError;
}

// --encode: the block that the JSON lines at options.path describe,
// written to --output or standard output.
int Encode(const Options& options) {
  const char* name =
      std::strcmp(options.path, "-") == 0 ? "standard input" : options.path;
  Buffer input;
  std::string error;
  if (!QORV::Inspect::ReadInput(options.path, name, Form::Binary, input,
                                error)) {
    std::fprintf(stderr, "qorvmail-inspect: %s\n", error.c_str());
    return kUsageError;
  }
  QORV::Inspect::BlockKind kind =
      options.kind == Kind::Reg   ? QORV::Inspect::BlockKind::Reg
      : options.kind == Kind::Add ? QORV::Inspect::BlockKind::Add
                                  : QORV::Inspect::BlockKind::Reply;
  std::vector<unsigned char> block;
  const QORV::Inspect::EncodeResult result =
      QORV::Inspect::EncodeBlock(reinterpret_cast<const char*>(input.data()),
                                 input.size(), false, kind, block, error);
  if (result != QORV::Inspect::EncodeResult::Encoded) {
    std::fprintf(stderr, "qorvmail-inspect: %s: %s\n", name, error.c_str());
    return result == QORV::Inspect::EncodeResult::Refused ? kRefused
                                                          : kUsageError;
  }
  std::FILE* out = stdout;
  if (options.output == nullptr && QORV::Inspect::StandardOutputIsTerminal()) {
    // The block's bytes, which may be anything, could drive the terminal.
    std::fprintf(stderr,
                 "qorvmail-inspect: a block is not written to a terminal: "
                 "give --output FILE or redirect the output\n");
    return kUsageError;
  }
  if (options.output != nullptr) {
    out = QORV::Inspect::CreateNewFile(options.output, error);
    if (out == nullptr) {
      std::fprintf(stderr, "qorvmail-inspect: %s\n", error.c_str());
      return kUsageError;
    }
  } else {
    QORV::Inspect::WriteStandardOutputAsBytes();
  }
  const bool written =
      std::fwrite(block.data(), 1, block.size(), out) == block.size();
  const bool closed = out == stdout || std::fclose(out) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "qorvmail-inspect: cannot write %s: %s\n",
                 options.output != nullptr ? options.output : "the output",
                 std::strerror(errno));
    return kUsageError;
  }
  return kAccepted;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = kUsageError;
  try {
    if (const auto done = ParseOptions(argc, argv, options)) return *done;
    status = options.encode ? Encode(options) : Inspect(options);
  } catch (const std::exception& failure) {
    // Only memory running out reaches here (the JSON writer's).
    std::fprintf(stderr, "qorvmail-inspect: %s\n", failure.what());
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
