/*
 * Turns JSON lines that describe a block into its bytes, and hands them over only when the
 * library's own reader accepts them. EncodeBlock splits the text into lines and ReadLine sorts
 * them by event, gathering what they say in one Lines value. The block event must come before the
 * fields, because it settles the kind, the size and which of two ways builds the block. With a
 * size, Assemble puts each field at its stated offset; without one, LayOut fills a record from the
 * fields and lets the writers place it. Both results go through Check before the caller's kind is
 * set.
 */
#include "Encode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Json.h"
#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "Text.h"
#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "clerks/RegReply.h"

namespace QORV::Inspect {

namespace {

using Tools::Json;

// How a field's JSON gives its bytes.
enum class Shape {
  Fixed32,  // "value": a 32-bit number, little-endian
  Byte,     // "value": one byte
  Text,     // "text" (or its exact bytes, "text_hex") and a terminator
  Bytes,    // "hex"
};

// One row of the tables below, which FindField searches to learn how ReadField must decode a
// field.
struct FieldLayout {
  // Compared exactly with the event's name, and also the key by which LayOut asks for the field,
  // so the two spellings must change together.
  const char* name;
  // Bytes a record field of Shape::Bytes must have; 0 for any.
  std::size_t exact;
  Shape shape;
  // A field of the record, which a block laid out as the writers do
  // reads; the others (offsets, lengths, gaps, slack) the layout gives.
  bool record;
};

// The fields that qorvmail-inspect prints of each kind, by name.
constexpr FieldLayout kRegFields[] = {
    {"value1", 0, Shape::Fixed32, true},
    {"value2", 0, Shape::Fixed32, true},
    {"text1 offset", 0, Shape::Fixed32, false},
    {"text2 offset", 0, Shape::Fixed32, false},
    {"value3", 0, Shape::Fixed32, true},
    {"before text1", 0, Shape::Bytes, false},
    {"text1", 0, Shape::Text, true},
    {"text2", 0, Shape::Text, true},
    {"after text2", 0, Shape::Bytes, false}};
// The exact counts of 7, 5 and 3 back the fixed copies and indexes in LayOut, which does not check
// them again.
constexpr FieldLayout kAddFields[] = {
    {"ssId", 0, Shape::Byte, true},
    {"sourceId[1..7]", 7, Shape::Bytes, true},
    {"length", 0, Shape::Fixed32, false},
    {"payload offset", 0, Shape::Fixed32, false},
    {"extra0..extra4", 5, Shape::Bytes, true},
    {"last three", 3, Shape::Bytes, true},
    {"before payload", 0, Shape::Bytes, false},
    {"payload", 0, Shape::Bytes, true},
    {"after payload", 0, Shape::Bytes, false}};
constexpr FieldLayout kReplyFields[] = {
    {"SS_ID", 0, Shape::Byte, true},
    {"unused", 0, Shape::Bytes, false},
    {"info length", 0, Shape::Fixed32, false},
    {"information", 0, Shape::Bytes, true},
    {"not read", 0, Shape::Bytes, false}};

// Searches only the table of the given kind and returns null for a name it lacks. The registration
// table is the default, so a new kind needs a branch here.
const FieldLayout* FindField(BlockKind kind, const std::string& name) {
  const FieldLayout* begin = kRegFields;
  // Dividing the sizes gives the number of rows, so the end follows when a table grows.
  const FieldLayout* end = kRegFields + sizeof kRegFields / sizeof *kRegFields;
  if (kind == BlockKind::Add) {
    begin = kAddFields;
    end = kAddFields + sizeof kAddFields / sizeof *kAddFields;
  } else if (kind == BlockKind::Reply) {
    begin = kReplyFields;
    end = kReplyFields + sizeof kReplyFields / sizeof *kReplyFields;
  }
  for (const FieldLayout* layout = begin; layout != end; ++layout) {
    if (name == layout->name) return layout;
  }
  return nullptr;
}

// The names of the "block" event's kinds.
const char* KindName(BlockKind kind) {
  // ReadBlockEvent matches the text against these names as well as printing them, so changing one
  // changes the accepted input.
  return kind == BlockKind::Reg   ? "registration"
         : kind == BlockKind::Add ? "add-data"
                                  : "reply";
}

std::string Article(BlockKind kind) {
  return kind == BlockKind::Add ? "an " : "a ";
}

// A field's bytes and where they go.
struct Placed {
  // Unique among the placed fields, as ReadField refuses a repeat; RecordField relies on that when
  // it takes the first match.
  std::string name;
  // Zero until ReadLine fills it in, as ReadField does not know the line number.
  std::size_t line;
  // Stays zero when the block is laid out from the record, where offsets are not read.
  std::uint64_t offset;
  std::vector<unsigned char> bytes;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unsigned number under `key`, at most `most`.
bool NumberAt(const Json& event, const char* key, std::uint64_t most,
              std::uint64_t& value, std::string& error) {
  const auto it = event.find(key);
  // The type is tested before the value is fetched. A negative number, a fraction, 1.0 or a quoted
  // number is not an unsigned integer to the JSON library and is refused.
  if (it == event.end() || !it->is_number_unsigned() ||
      it->get<std::uint64_t>() > most) {
    error = std::string("\"") + key + "\" must be a whole number from 0 to " +
            std::to_string(most);
    return false;
  }
  value = it->get<std::uint64_t>();
  return true;
}

// The field's bytes as its shape gives them.
bool FieldBytes(const Json& event, Shape shape,
                std::vector<unsigned char>& bytes, std::string& error) {
  std::uint64_t value = 0;
  switch (shape) {
    case Shape::Fixed32:
      if (!NumberAt(event, "value", 0xFFFFFFFFu, value, error)) return false;
      bytes.resize(4);
      // The value 258 (0x102) becomes the bytes 02 01 00 00.
      Wire::EncodeFixed32(bytes.data(), static_cast<std::uint32_t>(value));
      return true;
    case Shape::Byte:
      if (!NumberAt(event, "value", 0xFF, value, error)) return false;
      bytes.assign(1, static_cast<unsigned char>(value));
      return true;
    case Shape::Text: {
      // The exact bytes, when the text is not UTF-8, are under text_hex.
      const auto hex = event.find("text_hex");
      const auto text = event.find("text");
      // When both keys are present text_hex wins and text is not looked at.
      if (hex != event.end()) {
        if (!hex->is_string()) {
          error = "\"text_hex\" must be a string of hex digits";
          return false;
        }
        if (!DecodeHex(hex->get<std::string>(), bytes, error)) {
          error = "\"text_hex\": " + error;
          return false;
        }
      } else if (text != event.end() && text->is_string()) {
        const auto& chars = text->get_ref<const std::string&>();
        bytes.assign(chars.begin(), chars.end());
      } else {
        error = "a string needs \"text\" or \"text_hex\"";
        return false;
      }
      // The empty case is tested first because an empty vector's data may be null, which memchr
      // must not be given.
      if (!bytes.empty() &&
          std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
        error = "a string cannot hold a NUL: it ends the string";
        return false;
      }
      // The terminator counts as a byte of the field: the text ab gives 61 62 00, three bytes to
      // place. String relies on it when it drops the last byte.
      bytes.push_back(0);
      return true;
    }
    case Shape::Bytes: {
      const auto hex = event.find("hex");
      if (hex == event.end() || !hex->is_string()) {
        error = "\"hex\" must be a string of hex digits";
        return false;
      }
      // Empty hex text is accepted and gives no bytes, which suits a gap of zero length.
      if (!DecodeHex(hex->get<std::string>(), bytes, error)) {
        error = "\"hex\": " + error;
        return false;
      }
      return true;
    }
  }
  return false;
}

// Reads one "field" event of a block of `kind` and `size` bytes, or,
// when `layOut`, of one to be laid out as the writers do, which reads
// only the record's fields and no offsets.
bool ReadField(const Json& event, BlockKind kind, std::uint64_t size,
               bool layOut, std::vector<Placed>& placed, std::string& error) {
  const auto name = event.find("name");
  if (name == event.end() || !name->is_string()) {
    error = "a field needs a \"name\"";
    return false;
  }
  Placed field{name->get<std::string>(), 0, 0, {}};
  const FieldLayout* layout = FindField(kind, field.name);
  // Names from the text go into messages escaped, as a peer's would.
  const std::string quoted = Tools::Quoted(field.name);
  if (layout == nullptr) {
    error = Article(kind) + KindName(kind) + " block has no field " + quoted;
    return false;
  }
  // Looks only at fields already placed, so a field skipped for layout is not compared.
  for (const Placed& other : placed) {
    if (other.name == field.name) {
      error = quoted + " is given twice, first on line " +
              std::to_string(other.line);
      return false;
    }
  }
  // Only the JSON value true counts; a field with missing set to false is read as usual.
  const auto missing = event.find("missing");
  if (missing != event.end() && *missing == true) {
    error = quoted + " is missing: its block was refused";
    return false;
  }
  // Succeeds without adding anything to placed, which ReadLine has to allow for.
  if (layOut && !layout->record) return true;
  // The offset may equal the size, so that an empty field can stand at the very end of the block.
  // When laying out, the first test is false at once and the offset is not asked for.
  if ((!layOut && !NumberAt(event, "offset", size, field.offset, error)) ||
      !FieldBytes(event, layout->shape, field.bytes, error)) {
    error = quoted + ": " + error;
    return false;
  }
  if (layOut) {
    // LayOut copies and indexes these fields by their fixed lengths, so a shorter one must be
    // stopped here.
    if (layout->exact != 0 && field.bytes.size() != layout->exact) {
      error = quoted + " has " + std::to_string(layout->exact) +
              " bytes, not " + std::to_string(field.bytes.size());
      return false;
    }
    placed.push_back(std::move(field));
    return true;
  }
  // The offset is at most the size, so the subtraction cannot wrap. With size 40 and offset 38 two
  // bytes remain, and a four-byte number is refused.
  if (field.bytes.size() > size - field.offset) {
    error = quoted + ": " + std::to_string(field.bytes.size()) +
            " bytes at offset " + std::to_string(field.offset) +
            " reach past the block's " + std::to_string(size);
    return false;
  }
  placed.push_back(std::move(field));
  return true;
}

// Whether the library's reader accepts the block.
Wire::FaultReport Check(BlockKind kind, const unsigned char* data,
                        std::size_t size) {
  // The record or view is filled only because the readers need somewhere to write; the report
  // alone is kept.
  switch (kind) {
    case BlockKind::Reg: {
      QORVSymSrcRegData record{};
      return Wire::ReadRegBlock(data, size, record);
    }
    case BlockKind::Add: {
      QORVAddData record;
      return Wire::ReadAddDataBlock(data, size, record);
    }
    case BlockKind::Reply: {
      Wire::RegReplyView reply{};
      return Wire::ReadRegReply(data, size, reply);
    }
  }
  return {};
}

// What the lines say of the block.
struct Lines {
  bool anyKind = false;
  // Holds the caller's kind until the block event is read, and the kind named there afterwards.
  BlockKind kind = BlockKind::Reg;
  bool haveBlock = false;
  // No size given: the block is laid out from the record's fields.
  bool layOut = false;
  // Remains zero when no size is given.
  std::uint64_t size = 0;
  std::vector<Placed> placed;
};

// Reads the "block" event.
bool ReadBlockEvent(const Json& event, Lines& lines, std::string& error) {
  if (lines.haveBlock) {
    error = "a second block event";
    return false;
  }
  const auto named = event.find("kind");
  // A kind that is absent or not a string becomes empty text, which matches no name and ends in
  // the error below.
  const std::string found = named != event.end() && named->is_string()
                                ? named->get<std::string>()
                                : "";
  BlockKind as = BlockKind::Reg;
  if (found == KindName(BlockKind::Add)) {
    as = BlockKind::Add;
  } else if (found == KindName(BlockKind::Reply)) {
    as = BlockKind::Reply;
  } else if (found != KindName(BlockKind::Reg)) {
    error = "\"kind\" must be \"registration\", \"add-data\" or \"reply\"";
    return false;
  }
  // Must run before lines.kind is overwritten, since it still holds the kind the caller asked for.
  if (!lines.anyKind && as != lines.kind) {
    error = Article(as) + found + " block, not " + Article(lines.kind) +
            KindName(lines.kind) + " block";
    return false;
  }
  // The key's absence alone selects the layout; a size of null is present and fails as a number.
  lines.layOut = event.find("size") == event.end();
  if (!lines.layOut &&
      !NumberAt(event, "size", Wire::kMaxBlockSize, lines.size, error)) {
    return false;
  }
  lines.kind = as;
  lines.haveBlock = true;
  return true;
}

// Reads one line, `number` in the text.
bool ReadLine(const std::string& row, std::size_t number, Lines& lines,
              std::string& error) {
  // Blank lines pass, including the lone CR that a CR LF ending leaves behind. EncodeBlock has
  // counted them already, so later line numbers stay right.
  if (row.find_first_not_of(" \t\r") == std::string::npos) return true;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value to test.
  const Json event = Json::parse(row, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    error = "not a JSON object";
    return false;
  }
  const auto name = event.find("event");
  if (name == event.end() || !name->is_string()) {
    error = "no \"event\" name";
    return false;
  }
  const auto& what = name->get_ref<const std::string&>();
  if (what == "input" || what == "note") return true;
  if (what == "verdict") {
    const auto accepted = event.find("accepted");
    if (accepted == event.end() || !accepted->is_boolean()) {
      error = "a verdict needs \"accepted\" true or false";
      return false;
    }
    if (*accepted == false) {
      error = "the block was refused when it was inspected";
      return false;
    }
    return true;
  }
  if (what == "block") return ReadBlockEvent(event, lines, error);
  if (what != "field") {
    error = "unknown event " + Tools::Quoted(what);
    return false;
  }
  // The kind selects the table of names and the size bounds the offsets, so neither may be unknown
  // here.
  if (!lines.haveBlock) {
    error = "a field before the block event";
    return false;
  }
  const std::size_t before = lines.placed.size();
  if (!ReadField(event, lines.kind, lines.size, lines.layOut, lines.placed,
                 error)) {
    return false;
  }
  // ReadField can succeed without placing a field. Without this test back() would then renumber an
  // earlier field, or be called on an empty vector.
  if (lines.placed.size() != before) lines.placed.back().line = number;
  return true;
}

// Puts each field's bytes in place; false with `error` set when two
// disagree or a byte is left out.
bool Assemble(const Lines& lines, std::vector<unsigned char>& block,
              std::string& error) {
  // The fields together hold at least as many bytes as the block when
  // they give all of it, so that a size that no field fills is refused
  // before anything is allocated for it.
  std::uint64_t given = 0;
  // Overlapping bytes count twice, so a large enough sum does not prove that the block is full;
  // the search for a hole below settles that.
  for (const Placed& field : lines.placed) given += field.bytes.size();
  if (given < lines.size) {
    error = "the fields give " + std::to_string(given) +
            " bytes, fewer than the block's " + std::to_string(lines.size);
    return false;
  }
  block.assign(static_cast<std::size_t>(lines.size), 0);
  std::vector<std::size_t> owner(block.size(), 0);  // 1 + the field's index
  for (std::size_t i = 0; i < lines.placed.size(); ++i) {
    const Placed& field = lines.placed[i];
    for (std::size_t j = 0; j < field.bytes.size(); ++j) {
      // Stays inside the block, because ReadField accepted only fields whose end is at most
      // lines.size.
      const std::size_t byte = static_cast<std::size_t>(field.offset) + j;
      // Overlap is allowed while the bytes agree. For example, text1 ab at offset 20 and text2 b
      // at offset 21 share the bytes 62 00.
      if (owner[byte] != 0 && block[byte] != field.bytes[j]) {
        const Placed& first = lines.placed[owner[byte] - 1];
        error = "line " + std::to_string(field.line) + ": " +
                Tools::Quoted(field.name) + " disagrees at byte " +
                std::to_string(byte) + " with " + Tools::Quoted(first.name) +
                " of line " + std::to_string(first.line);
        return false;
      }
      block[byte] = field.bytes[j];
      // The latest field to give a byte becomes its owner, so a later disagreement is reported
      // against that one.
      owner[byte] = i + 1;
    }
  }
  // Finds the first byte without an owner. An empty block has none to find and succeeds at once.
  std::size_t hole = 0;
  while (hole < owner.size() && owner[hole] != 0) ++hole;
  if (hole == owner.size()) return true;
  // Ends one past the gap, hence the minus one in the message: with bytes 4 to 7 unowned, hole is
  // 4 and holeEnd is 8.
  std::size_t holeEnd = hole;
  while (holeEnd < owner.size() && owner[holeEnd] == 0) ++holeEnd;
  error = "bytes " + std::to_string(hole) + " to " +
          std::to_string(holeEnd - 1) + " of the " +
          std::to_string(lines.size) + " are given by no field";
  return false;
}

// The bytes of the record field `name`, or null when it was not given.
const std::vector<unsigned char>* RecordField(const Lines& lines,
                                              const char* name) {
  // The pointer returned leads into lines.placed, so it holds only while that vector is unchanged.
  for (const Placed& field : lines.placed) {
    if (field.name == name) return &field.bytes;
  }
  return nullptr;
}

// Decoding needs four bytes, which FieldBytes guarantees for Fixed32; ask only for fields of that
// shape.
std::uint32_t Number(const Lines& lines, const char* name) {
  const std::vector<unsigned char>* bytes = RecordField(lines, name);
  return bytes == nullptr ? 0 : Wire::DecodeFixed32(bytes->data());
}

unsigned char Byte(const Lines& lines, const char* name) {
  const std::vector<unsigned char>* bytes = RecordField(lines, name);
  return bytes == nullptr ? 0 : (*bytes)[0];
}

// A string without its terminator; empty when not given.
std::string String(const Lines& lines, const char* name) {
  const std::vector<unsigned char>* bytes = RecordField(lines, name);
  if (bytes == nullptr) return {};
  return std::string(bytes->begin(), bytes->end() - 1);
}

// `count` bytes, zeros when not given.
std::vector<unsigned char> Run(const Lines& lines, const char* name,
                               std::size_t count) {
  // The count sizes only the zeros that stand in for an absent field. A given field comes back at
  // its own length, which ReadField has checked where it matters.
  const std::vector<unsigned char>* bytes = RecordField(lines, name);
  return bytes == nullptr ? std::vector<unsigned char>(count, 0) : *bytes;
}

// The block of the record that the fields give, written by the library's
// own writers (the reply as SetSymSrcRegReply writes it).
bool LayOut(const Lines& lines, std::vector<unsigned char>& block,
            std::string& error) {
  const char* tooLarge = "the block would not fit its 32-bit size";
  if (lines.kind == BlockKind::Reg) {
    // The record keeps pointers to these two strings, so they must live until WriteRegBlock has
    // run.
    std::string text1 = String(lines, "text1");
    std::string text2 = String(lines, "text2");
    const QORVSymSrcRegData record{Number(lines, "value1"),
                                   Number(lines, "value2"), text1.data(),
                                   text2.data(), Number(lines, "value3")};
    Wire::RegLayout layout{};
    if (!Wire::LayOutRegBlock(record, layout)) {
      error = tooLarge;
      return false;
    }
    block.assign(layout.blockSize, 0);
    Wire::WriteRegBlock(record, layout, block.data());
    return true;
  }
  if (lines.kind == BlockKind::Add) {
    const std::vector<unsigned char> payload = Run(lines, "payload", 0);
    // Tested before the length is narrowed to 32 bits below, where a larger one would lose its
    // upper bits.
    if (payload.size() > Wire::kMaxAddDataLength) {
      error = tooLarge;
      return false;
    }
    const std::vector<unsigned char> id = Run(lines, "sourceId[1..7]", 7);
    const std::vector<unsigned char> extra = Run(lines, "extra0..extra4", 5);
    const std::vector<unsigned char> last = Run(lines, "last three", 3);
    QORVAddData record;
    record.sourceId.ssId = Byte(lines, "ssId");
    std::memcpy(record.sourceId.extension, id.data(), 7);
    record.length = static_cast<std::uint32_t>(payload.size());
    // Points at the local payload, which must outlive the call to WriteAddDataBlock.
    record.data = payload.data();
    record.extra0 = extra[0];
    record.extra1 = extra[1];
    record.extra2 = extra[2];
    record.extra3 = extra[3];
    record.extra4 = extra[4];
    std::memcpy(record.tail, last.data(), 3);
    block.assign(Wire::AddDataBlockSize(record.length), 0);
    Wire::WriteAddDataBlock(record, block.data());
    return true;
  }
  const std::vector<unsigned char> info = Run(lines, "information", 0);
  // Subtracting the header from the limit, rather than adding it to the size, keeps the header and
  // the information together within kMaxBlockSize.
  if (info.size() > Wire::kMaxBlockSize - Wire::kReplyHeaderSize) {
    error = tooLarge;
    return false;
  }
  // Starts from zeros, so header bytes that neither the SS_ID nor the length covers stay zero.
  block.assign(Wire::kReplyHeaderSize + info.size(), 0);
  block[Wire::kReplySsIdAt] = Byte(lines, "SS_ID");
  Wire::EncodeFixed32(block.data() + Wire::kReplyInfoLengthAt,
                      static_cast<std::uint32_t>(info.size()));
  std::copy(info.begin(), info.end(), block.begin() + Wire::kReplyHeaderSize);
  return true;
}

}  // namespace

bool DecodeHex(const std::string& text, std::vector<unsigned char>& bytes,
               std::string& error) {
  bytes.clear();
  // Holds the first digit of a pair while the second is awaited; -1 means between pairs.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // White space is skipped only between pairs: 01 23 is read, but 0 1 fails at character 2.
    if (high < 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      continue;
    }
    const int digit = HexValue(c);
    if (digit < 0) {
      // Positions count from 1 and include white space, so 12 3g names character 5.
      error = "character " + std::to_string(i + 1) + " is not a hex digit";
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      // For 4f this joins 4 and 15 into 4 * 16 + 15 = 79.
      bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "the last hex digit has no pair";
    return false;
  }
  return true;
}

EncodeResult EncodeBlock(const char* text, std::size_t size, bool anyKind,
                         BlockKind& kind, std::vector<unsigned char>& bytes,
                         std::string& error) {
  bytes.clear();
  Lines lines;
  lines.anyKind = anyKind;
  lines.kind = kind;
  std::size_t number = 0;
  // The last line needs no newline: its length is the rest of the text, and at then passes size
  // and ends the loop. A final newline adds no empty line.
  for (std::size_t at = 0; at < size;) {
    ++number;
    const void* end = std::memchr(text + at, '\n', size - at);
    const std::size_t length =
        end == nullptr
            ? size - at
            : static_cast<std::size_t>(static_cast<const char*>(end) - text) -
                  at;
    if (!ReadLine(std::string(text + at, length), number, lines, error)) {
      // Only faults met while reading get this prefix; Assemble names the lines itself when two
      // fields disagree.
      error.insert(0, "line " + std::to_string(number) + ": ");
      return EncodeResult::Invalid;
    }
    at += length + 1;
  }
  if (!lines.haveBlock) {
    error = "no block event: give the lines of qorvmail-inspect --json";
    return EncodeResult::Invalid;
  }
  // Built apart from the caller's vector, so a block that fails or is refused does not reach it.
  std::vector<unsigned char> block;
  if (!(lines.layOut ? LayOut(lines, block, error)
                     : Assemble(lines, block, error))) {
    return EncodeResult::Invalid;
  }

  // An empty vector may have no storage; a reader always sees a block.
  static const unsigned char kNone = 0;
  // Gives the reader a valid pointer along with a size of zero, for instance when the block event
  // says size 0.
  const unsigned char* data = block.empty() ? &kNone : block.data();
  const Wire::FaultReport report = Check(lines.kind, data, block.size());
  if (!report.ok()) {
    error = "the reader refuses it at byte offset " +
            std::to_string(report.offset) + ": " +
            RefusalReason(lines.kind, report, data, block.size());
    return EncodeResult::Refused;
  }
  // Reached only after the reader has accepted the block, so a caller that allowed any kind learns
  // it here.
  kind = lines.kind;
  bytes.swap(block);
  return EncodeResult::Encoded;
}

}  // namespace QORV::Inspect
