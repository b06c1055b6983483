// Text that came from elsewhere (a peer's names, information and
// payloads, a block's strings), made safe to print: a peer must not be
// able to end a line, forge the next one or drive the terminal.
#ifndef QORVMAIL_TOOLS_COMMON_TEXT_H_
#define QORVMAIL_TOOLS_COMMON_TEXT_H_

#include <cstddef>
#include <string>

#include "QORVMail/EscapedText.h"

namespace QORV::Tools {

// `size` bytes at `data` with every byte outside printable ASCII written
// as \xNN, and the double quote and the backslash as \" and \\, so that
// the text can stand between double quotes: the installed helper, which
// applications use alike.
inline std::string Escaped(const void* data, std::size_t size) {
  return EscapedText(data, size);
}
inline std::string Escaped(const std::string& text) {
  return EscapedText(text);
}

// The same between double quotes.
inline std::string Quoted(const std::string& text) {
  return '"' + Escaped(text) + '"';
}

// `size` bytes at `data` as lowercase hex digits, two a byte.
std::string Hex(const void* data, std::size_t size);

}  // namespace QORV::Tools

#endif  // QORVMAIL_TOOLS_COMMON_TEXT_H_
