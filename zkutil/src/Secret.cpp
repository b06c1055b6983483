/*
 * Turns an endpoint and its two secrets into the endpoint file's text and back. ParseEndpointFile
 * cuts the text into lines and passes those with content to TakeLine, which fills a local
 * EndpointFile; the caller's copy is set only once all three keys have been found. SameSecret
 * stands apart and compares presented bytes with the expected ones.
 */
#include "Secret.h"

#include <cstdint>

namespace ZKIPC::Net {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Hex(const Secret& secret) {
  std::string text;
  for (const unsigned char byte : secret) {
    // High digit first: 0xa7 becomes "a7".
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0f];
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& text, Secret& secret) {
  // The exact length, 32 digits for 16 bytes, keeps the indexing below in range. A bad digit
  // further on leaves `secret` partly written, so callers must drop it on false.
  if (text.size() != 2 * kSecretSize) return false;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    secret[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

std::string FormatEndpointFile(const EndpointFile& file) {
  return "# An exchange's endpoint and its secrets: keep this file private.\n"
         "endpoint " +
         file.endpoint + "\njoin-secret " + Hex(file.joinSecret) +
         "\nhost-secret " + Hex(file.hostSecret) + "\n";
}

namespace {

// Takes one "KEY VALUE" line into `file`; the index of its key (0 to 2)
// and whether its value is well-formed, or -1 for an unknown key.
int TakeLine(const std::string& line, EndpointFile& file, bool& good) {
  // Without a space, substr takes the whole line as the key and the value is empty, which no key
  // accepts. Only the first space separates, so a second one becomes part of the value and spoils
  // it.
  const std::size_t space = line.find(' ');
  const std::string key = line.substr(0, space);
  const std::string value =
      space == std::string::npos ? "" : line.substr(space + 1);
  good = false;
  if (key == "endpoint") {
    file.endpoint = value;
    good = value.compare(0, 4, "tcp:") == 0;
    return 0;
  }
  if (key == "join-secret") {
    good = ParseHex(value, file.joinSecret);
    return 1;
  }
  if (key == "host-secret") {
    good = ParseHex(value, file.hostSecret);
    return 2;
  }
  return -1;
}

}  // namespace

bool ParseEndpointFile(const std::string& text, EndpointFile& file,
                       std::string& fault) {
  if (text.size() > kMaxEndpointFileSize) {
    fault =
        "it is longer than " + std::to_string(kMaxEndpointFileSize) + " bytes";
    return false;
  }
  // In the order of the indexes that TakeLine returns; `seen` uses the same ones.
  static constexpr const char* kKeys[] = {"endpoint", "join-secret",
                                          "host-secret"};
  EndpointFile parsed;
  bool seen[3] = {false, false, false};
  std::size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    ++lineNumber;
    const std::string where = "line " + std::to_string(lineNumber);
    const std::size_t end = text.find('\n', start);
    // The last line needs its newline too, so a file cut off inside a line is refused.
    if (end == std::string::npos) {
      fault = where + " does not end";
      return false;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Accepts CRLF line ends as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    bool good = false;
    const int index = TakeLine(line, parsed, good);
    // The value is not repeated: it may be a secret.
    if (index < 0) {
      fault = where + " is not an endpoint file's line";
      return false;
    }
    // A repeated key has already overwritten the first value in `parsed`, which does no harm
    // because `parsed` is dropped here.
    if (seen[index] || !good) {
      fault = where;
      fault += seen[index] ? " is not the only " : " is not a well-formed ";
      fault += kKeys[index];
      return false;
    }
    seen[index] = true;
  }
  for (int index = 0; index < 3; ++index) {
    if (!seen[index]) {
      fault = std::string("it lacks the ") + kKeys[index];
      return false;
    }
  }
  file = parsed;
  return true;
}

bool SameSecret(const unsigned char* bytes, std::size_t length,
                const unsigned char* expected, std::size_t expectedLength) {
  // Only the length may decide early; it is no secret.
  if (bytes == nullptr || expectedLength == 0 || length != expectedLength) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Differences gather without an early exit: 0x5a against 0x5b leaves bit 0 set, and no later
    // byte can clear it.
    difference =
        static_cast<unsigned char>(difference | (bytes[i] ^ expected[i]));
  }
  return difference == 0;
}

}  // namespace ZKIPC::Net
