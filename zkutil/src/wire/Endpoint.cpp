/*
 * Turns endpoint text into an Endpoint and builds the messages that refuse one. ParseEndpoint
 * splits off the scheme, finds its row in kSchemes and hands the rest to TcpFault or AddressFault.
 * These checkers return the reason for a refusal, or an empty string when the address is good, and
 * ParseEndpoint wraps a reason with the quoted endpoint. The code keeps no mutable state between
 * calls.
 */
#include "Endpoint.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ZKIPC::Net {

namespace {

// The longest socket path: sockaddr_un's sun_path holds 108 bytes with
// its terminator.
constexpr std::size_t kMaxUnixPath = 107;
// Pipe names are at most 256 characters, "\\.\pipe\" included.
constexpr std::size_t kMaxPipeName = 256 - 9;
// Longer endpoint-file paths are surely a mistake.
constexpr std::size_t kMaxFilePath = 4096;

// A row with native false still matches its prefix, and only then is where put into a message.
struct SchemeInfo {
  const char* prefix;
  Scheme scheme;
  bool native;        // served by this build
  const char* where;  // the platform that serves it
};

constexpr SchemeInfo kSchemes[] = {
#if defined(_WIN32)
    {"unix", Scheme::Unix, false, "Linux"},
    {"pipe", Scheme::Pipe, true, "Windows"},
#else
    {"unix", Scheme::Unix, true, "Linux"},
    {"pipe", Scheme::Pipe, false, "Windows"},
#endif
    {"tcp", Scheme::Tcp, true, "any"},
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Why `address` is not a valid address of `scheme`; empty when it is.
std::string AddressFault(Scheme scheme, const std::string& address) {
  // ParseEndpoint sends Tcp to TcpFault instead, so whatever is not Unix here is a pipe.
  if (address.empty()) {
    return scheme == Scheme::Unix ? "the socket path is empty"
                                  : "the pipe name is empty";
  }
  if (scheme == Scheme::Unix) {
    if (address.size() > kMaxUnixPath) {
      return "the socket path is longer than " + std::to_string(kMaxUnixPath) +
             " bytes";
    }
    return "";
  }
  if (address.size() > kMaxPipeName) {
    return "the pipe name is longer than " + std::to_string(kMaxPipeName) +
           " characters";
  }
  for (const char c : address) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') return "a pipe name holds no backslash";
    if (byte < 0x20 || byte == 0x7f) {
      return "a pipe name holds no control character";
    }
  }
  return "";
}

// Refuses empty text, signs and spaces, so callers that also bound the length can use std::stoi
// without it throwing.
bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// A dotted-quad IPv4 address of 127.0.0.0/8, in its plain form (four
// decimal numbers to 255, no leading zeros).
bool IsLoopbackV4(const std::string& text) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.', start);
    const bool last = part == 3;
    // A dot must follow the first three parts and none the last: "127.0.1" fails at part 2,
    // "127.0.0.1.5" at part 3.
    if (last != (dot == std::string::npos)) return false;
    const std::string number =
        text.substr(start, last ? std::string::npos : dot - start);
    // The order matters: std::stoi runs only on one to three digits. "0" passes, "01" does not.
    if (!IsDigits(number) || number.size() > 3 ||
        (number.size() > 1 && number[0] == '0') || std::stoi(number) > 255) {
      return false;
    }
    if (part == 0 && number != "127") return false;
    // After the last part dot is npos and this wraps to 0, but the loop ends before start is read
    // again.
    start = dot + 1;
  }
  return true;
}

// Reads HOST:PORT of a tcp: endpoint into `endpoint`; why not, when not.
std::string TcpAddressFault(const std::string& hostPort, Endpoint& endpoint) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80".
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    return "no port given; use tcp:HOST:PORT@FILE";
  }
  const std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  // The name is replaced by a literal without any lookup, so a resolver cannot lead it elsewhere.
  if (host == "localhost") {
    endpoint.address = "127.0.0.1";
  } else if (host == "[::1]") {
    // Stored without brackets; TcpEndpointText puts them back.
    endpoint.address = "::1";
  } else if (IsLoopbackV4(host)) {
    endpoint.address = host;
  } else {
    return (host.empty() ? std::string("no host given")
                         : Quoted(host) + " is not a loopback address") +
           "; tcp: serves and joins only 127.0.0.0/8, [::1] and localhost, "
           "as nothing on the way is encrypted";
  }
  // Five digits keep std::stoi within int, at most 99999, before the range is tested. Leading
  // zeros are accepted: "00080" is port 80.
  if (!IsDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    return Quoted(port) + " is not a port (0 to 65535)";
  }
  endpoint.port = static_cast<std::uint16_t>(std::stoi(port));
  return "";
}

// Reads tcp:'s ADDRESS (HOST:PORT@FILE or @FILE) into `endpoint`; why
// not, when not.
std::string TcpFault(const std::string& address, Endpoint& endpoint) {
  const std::size_t at = address.find('@');
  if (at == std::string::npos) {
    return "no endpoint file given; use tcp:HOST:PORT@FILE";
  }
  endpoint.file = address.substr(at + 1);
  if (endpoint.file.empty()) return "the endpoint file's path is empty";
  if (endpoint.file.size() > kMaxFilePath) {
    return "the endpoint file's path is longer than " +
           std::to_string(kMaxFilePath) + " bytes";
  }
  for (const char c : endpoint.file) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return "the endpoint file's path holds a control character";
    }
  }
  // With nothing before the @ there is no host or port to check, and both keep their defaults.
  endpoint.fromFile = at == 0;
  if (endpoint.fromFile) return "";
  return TcpAddressFault(address.substr(0, at), endpoint);
}

}  // namespace

std::string TcpEndpointText(const std::string& address, std::uint16_t port,
                            const std::string& file) {
  // Among address literals only IPv6 has a colon: "::1", port 5000 and file "f" give
  // "tcp:[::1]:5000@f".
  const bool v6 = address.find(':') != std::string::npos;
  return "tcp:" + (v6 ? "[" + address + "]" : address) + ":" +
         std::to_string(port) + "@" + file;
}

std::string EndpointError(const std::string& endpoint,
                          const std::string& what) {
  std::string message = "endpoint ";
  message += Quoted(endpoint);
  message += ": ";
  message += what;
  return message;
}

std::string ServedElsewhere(const std::string& endpoint) {
  std::string message = "endpoint ";
  message += Quoted(endpoint);
  message += " is served by another process";
  return message;
}

std::string EndpointRefusal(const std::string& endpoint, bool servedElsewhere,
                            const std::string& what) {
  // In the first case what follows the sentence directly and must bring its own leading space; in
  // the second it comes after a colon and a space.
  return servedElsewhere ? ServedElsewhere(endpoint) + what
                         : EndpointError(endpoint, what);
}

const char* NativeEndpointForm() {
#if defined(_WIN32)
  return "pipe:NAME or tcp:HOST:PORT@FILE";
#else
  return "unix:PATH or tcp:HOST:PORT@FILE";
#endif
}

bool ParseEndpoint(const char* text, Endpoint& endpoint, std::string& error) {
  if (text == nullptr || *text == '\0') {
    error = std::string("no endpoint given; use ") + NativeEndpointForm();
    return false;
  }
  const std::string whole(text);
  // Only the first colon ends the scheme; "tcp:[::1]:80@f" leaves "[::1]:80@f" as the address.
  const std::size_t colon = whole.find(':');
  if (colon == std::string::npos) {
    error = "endpoint " + Quoted(whole) + " names no scheme; use " +
            NativeEndpointForm();
    return false;
  }
  const std::string prefix = whole.substr(0, colon);
  const std::string address = whole.substr(colon + 1);
  for (const SchemeInfo& info : kSchemes) {
    // The match is exact and case-sensitive, so "TCP" ends up as an unknown scheme.
    if (prefix != info.prefix) continue;
    // Tested before the address, so an endpoint of the other platform gets this message even when
    // its address is malformed too.
    if (!info.native) {
      error = "endpoint " + Quoted(whole) + " is a " + info.where +
              " endpoint; this build uses " + NativeEndpointForm();
      return false;
    }
    // TcpFault fills fields before it has checked everything. Working on a local keeps the
    // caller's endpoint unchanged on every refusal.
    Endpoint parsed;
    const std::string fault = info.scheme == Scheme::Tcp
                                  ? TcpFault(address, parsed)
                                  : AddressFault(info.scheme, address);
    if (!fault.empty()) {
      error = EndpointError(whole, fault);
      return false;
    }
    // For tcp, TcpFault has already stored the bare host here, or left it empty for @FILE; the raw
    // address would overwrite that.
    if (info.scheme != Scheme::Tcp) parsed.address = address;
    parsed.scheme = info.scheme;
    parsed.text = whole;
    endpoint = std::move(parsed);
    return true;
  }
  error = "endpoint " + Quoted(whole) + " has an unknown scheme " +
          Quoted(prefix) + "; use " + NativeEndpointForm();
  return false;
}

}  // namespace ZKIPC::Net
