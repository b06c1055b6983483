/// @file
/// QORV::EscapedText: text that came from another process (a peer's
/// names, the information of a registration, an add-data payload, a
/// block's strings), made safe to print. A peer must not be able to end a
/// line and forge the next one, nor drive the terminal with escape
/// sequences; the tools print every such text through this.
///
/// @code
/// std::printf("registered: \"%s\"\n",
///             QORV::EscapedText(registration.Info(),
///                               registration.InfoLength()).c_str());
/// @endcode
///
/// Header only: nothing here is part of the library's exported surface. It
/// raises no exception of its own; std::bad_alloc passes through when no
/// memory is left for the string. Thread safety: pure functions; call
/// them from any thread.
#ifndef QORVMAIL_ESCAPEDTEXT_H_
#define QORVMAIL_ESCAPEDTEXT_H_

#include <cstddef>
#include <string>

namespace QORV {

/// The `size` bytes at `data` with every byte outside printable ASCII
/// (0x20 to 0x7e) written as `\xNN` (two lowercase hex digits), and the
/// double quote and the backslash as `\"` and `\\`, so that the text can
/// stand between double quotes and be read back byte for byte. A null
/// `data` gives the empty string, whatever `size` says.
inline std::string EscapedText(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  if (data == nullptr) return out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

/// The same for the bytes of `text`, NULs included.
inline std::string EscapedText(const std::string& text) {
  return EscapedText(text.data(), text.size());
}

}  // namespace QORV

#endif  // QORVMAIL_ESCAPEDTEXT_H_
