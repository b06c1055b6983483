#include "Json.h"

#include <cstdio>

#include "Text.h"

namespace QORV::Tools {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The length of the UTF-8 sequence at `text[i]` when it is one that a
// terminal acts on rather than shows: DEL, a C1 control (U+0080 to
// U+009F: 0xC2 0x80-0x9F; 0x9B is the 8-bit CSI), the line and paragraph
// separators and the bidirectional embeddings and overrides (U+2028 to
// U+202E: 0xE2 0x80 0xA8-0xAE), the bidirectional isolates (U+2066 to
// U+2069: 0xE2 0x81 0xA6-0xA9) and marks (U+200E and U+200F: 0xE2 0x80
// 0x8E-0x8F; U+061C: 0xD8 0x9C); 0 otherwise. Its code point in `code`.
std::size_t ControlAt(const std::string& text, std::size_t i, unsigned& code) {
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const unsigned first = byte(i);
  if (first == 0x7F) {
    code = first;
    return 1;
  }
  if (first == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
    code = byte(i + 1);
    return 2;
  }
  if (first == 0xD8 && byte(i + 1) == 0x9C) {
    code = 0x061C;
    return 2;
  }
  if (first != 0xE2) return 0;
  const unsigned second = byte(i + 1);
  const unsigned third = byte(i + 2);
  if ((second == 0x80 && third >= 0x8E && third <= 0x8F) ||
      (second == 0x80 && third >= 0xA8 && third <= 0xAE) ||
      (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
    code = 0x2000 | ((second & 0x3F) << 6) | (third & 0x3F);
    return 3;
  }
  return 0;
}

}  // namespace

bool IsUtf8(const std::string& text) {
  // The strict writer refuses what is not UTF-8: the one judge of it.
  try {
    static_cast<void>(Json(text).dump());
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

void PutText(Json& object, const std::string& key, const void* data,
             std::size_t size) {
  const std::string text(static_cast<const char*>(data), size);
  object[key] = text;
  // The lone byte ff under "name" adds "name_hex" with "ff".
  if (!IsUtf8(text)) object[key + "_hex"] = Hex(data, size);
}

std::string JsonLine(const Json& object) {
  const std::string line =
      object.dump(-1, ' ', false, Json::error_handler_t::replace);
  // nlohmann escapes only what JSON demands (below U+0020, the quote and
  // the backslash). The characters that a terminal acts on become \uXXXX
  // too: the line is UTF-8, and each of them can only stand inside a
  // string, where the escape means the same character.
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    unsigned code = 0;
    const std::size_t length = ControlAt(line, i, code);
    if (length == 0) {
      out += line[i++];
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += kDigits[(code >> shift) & 0xF];
    }
    i += length;
  }
  return out;
}

void PrintJsonLine(const Json& object) {
  const std::string line = JsonLine(object);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace QORV::Tools
