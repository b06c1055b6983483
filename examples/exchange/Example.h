// What the symbol table and the source of the example agree on besides
// the library: the name of their add-data message, and how they print
// text that another process sent.
#ifndef QORVMAIL_EXAMPLES_EXCHANGE_EXAMPLE_H_
#define QORVMAIL_EXAMPLES_EXCHANGE_EXAMPLE_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace example {

// The add-data messages of the sources; the library leaves the name to
// the application.
const char kAddDataMsgName[] = "EXAMPLE.ADDDATA";

// `length` bytes of text from another process, fit to print: printable
// ASCII as it is, a backslash doubled, every other byte as \xHH, so that
// no peer can start a line of its own or send the terminal an escape
// sequence.
inline std::string Printable(const void* text, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(text);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

inline std::string Printable(const std::string& text) {
  return Printable(text.data(), text.size());
}

}  // namespace example

#endif  // QORVMAIL_EXAMPLES_EXCHANGE_EXAMPLE_H_
