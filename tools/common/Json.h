// The tools' --json output: one JSON object a line, written with
// nlohmann-json, keys in the order they are set.
//
// Text is carried byte for byte when it is UTF-8: nlohmann writes control
// characters as escapes (\n, \u001b), so a line is always one object, and
// JsonLine writes those that a terminal acts on as escapes too (DEL, C1
// controls, bidirectional controls and the line and paragraph separators:
// \u007f, \u009b, \u202e, \u2028), so that printing a line drives no
// terminal; a JSON reader gets the same characters.
// Text that is not UTF-8 (a string in a double-byte code page, a stray
// byte) cannot be a JSON string as it stands: each sequence that is not
// UTF-8 becomes U+FFFD in the string, and the exact bytes follow under the
// same key with "_hex" appended (PutText).
#ifndef QORVMAIL_TOOLS_COMMON_JSON_H_
#define QORVMAIL_TOOLS_COMMON_JSON_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace QORV::Tools {

using Json = nlohmann::ordered_json;

// True when `text` is UTF-8 as nlohmann's writer judges it.
bool IsUtf8(const std::string& text);

// Sets `object[key]` to the text of `size` bytes at `data`, and
// `object[key + "_hex"]` to its bytes in hex when it is not UTF-8.
void PutText(Json& object, const std::string& key, const void* data,
             std::size_t size);
inline void PutText(Json& object, const std::string& key,
                    const std::string& text) {
  PutText(object, key, text.data(), text.size());
}

// The object as one line, without its line end, escaped as said above.
std::string JsonLine(const Json& object);

// Writes the object as one line on standard output and flushes it.
void PrintJsonLine(const Json& object);

}  // namespace QORV::Tools

#endif  // QORVMAIL_TOOLS_COMMON_JSON_H_
