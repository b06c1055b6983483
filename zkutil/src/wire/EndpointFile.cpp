#include "EndpointFile.h"

#include <cstdint>

namespace ZKIPC::Net {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Hex(const Secret& secret) {
  std::string text;
  for (const unsigned char byte : secret) {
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
  if (text.size() != 2 * kSecretSize) return false;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    secret[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

enum Key { kFormat, kEndpoint, kSecret, kKeys };
constexpr const char* kKeyNames[kKeys] = {"format", "endpoint", "secret"};

// Takes the value of one "KEY VALUE" line into `file`; its key and whether
// its value is well-formed, or kKeys for a key this format does not have.
Key TakeLine(const std::string& key, const std::string& value,
             EndpointFile& file, bool& good) {
  good = false;
  if (key == kKeyNames[kFormat]) {
    good = value == std::to_string(kEndpointFileFormat);
    return kFormat;
  }
  if (key == kKeyNames[kEndpoint]) {
    file.endpoint = value;
    good = value.compare(0, 4, "tcp:") == 0;
    return kEndpoint;
  }
  if (key == kKeyNames[kSecret]) {
    good = ParseHex(value, file.secret);
    return kSecret;
  }
  return kKeys;
}

// What a file of another format says about itself, for the message; the
// value only when it is a plain number.
std::string OtherFormat(const std::string& key, const std::string& value) {
  std::string format = "1, written by an older version";
  if (key == kKeyNames[kFormat]) {
    const bool number =
        !value.empty() && value.size() <= 9 &&
        value.find_first_not_of("0123456789") == std::string::npos;
    format = number ? value : "that this process does not know";
  }
  return "it is an endpoint file of format " + format +
         "; this process reads format " + std::to_string(kEndpointFileFormat) +
         " (host and join with the same version)";
}

// Takes one "KEY VALUE" line, the line at `where`, into `file` once
// `seen` says its key has not come yet; the fault, or empty.
std::string TakeEntry(const std::string& line, const std::string& where,
                      EndpointFile& file, bool (&seen)[kKeys]) {
  const std::size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string value =
      space == std::string::npos ? "" : line.substr(space + 1);
  bool good = false;
  const Key key = TakeLine(name, value, file, good);
  if (key == kFormat && !good) return OtherFormat(name, value);
  if (key == kKeys) {
    return name == "join-secret" || name == "host-secret"
               ? OtherFormat(name, "")
               : where + " is not an endpoint file's line";
  }
  // The value is not repeated: it may be a secret.
  if (seen[key]) return where + " is not the only " + kKeyNames[key];
  if (!good) return where + " is not a well-formed " + kKeyNames[key];
  seen[key] = true;
  return {};
}

}  // namespace

std::string FormatEndpointFile(const EndpointFile& file) {
  return "# An exchange's endpoint and its secret: keep this file private.\n"
         "format " +
         std::to_string(kEndpointFileFormat) + "\nendpoint " + file.endpoint +
         "\nsecret " + Hex(file.secret) + "\n";
}

bool ParseEndpointFile(const std::string& text, EndpointFile& file,
                       std::string& fault) {
  if (text.size() > kMaxEndpointFileSize) {
    fault =
        "it is longer than " + std::to_string(kMaxEndpointFileSize) + " bytes";
    return false;
  }
  EndpointFile parsed;
  bool seen[kKeys] = {false, false, false};
  std::size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    ++lineNumber;
    const std::string where = "line " + std::to_string(lineNumber);
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      fault = where + " does not end";
      return false;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    fault = TakeEntry(line, where, parsed, seen);
    if (!fault.empty()) return false;
  }
  for (int key = 0; key < kKeys; ++key) {
    if (!seen[key]) {
      fault = std::string("it lacks the ") + kKeyNames[key];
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
    difference =
        static_cast<unsigned char>(difference | (bytes[i] ^ expected[i]));
  }
  return difference == 0;
}

}  // namespace ZKIPC::Net
