#include "Endpoint.h"

#include <cstring>

namespace ZKIPC::Net {

namespace {

// The longest socket path: sockaddr_un's sun_path holds 108 bytes with
// its terminator.
constexpr std::size_t kMaxUnixPath = 107;
// Pipe names are at most 256 characters, "\\.\pipe\" included.
constexpr std::size_t kMaxPipeName = 256 - 9;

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
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Why `address` is not a valid address of `scheme`; empty when it is.
std::string AddressFault(Scheme scheme, const std::string& address) {
  // ParseEndpoint sends tcp: to TcpFault, so a scheme other than Unix is taken for a pipe here.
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
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') return "a pipe name holds no backslash";
    if (byte < 0x20 || byte == 0x7f) {
      return "a pipe name holds no control character";
    }
  }
  return "";
}

}  // namespace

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

const char* NativeEndpointForm() {
#if defined(_WIN32)
  return "pipe:NAME";
#else
  return "unix:PATH";
#endif
}

bool ParseEndpoint(const char* text, Endpoint& endpoint, std::string& error) {
  if (text == nullptr || *text == '\0') {
    error = std::string("no endpoint given; use ") + NativeEndpointForm();
    return false;
  }
  const std::string whole(text);
  const std::size_t colon = whole.find(':');
  if (colon == std::string::npos) {
    error = "endpoint " + Quoted(whole) + " names no scheme; use " +
            NativeEndpointForm();
    return false;
  }
  const std::string prefix = whole.substr(0, colon);
  const std::string address = whole.substr(colon + 1);
  for (const SchemeInfo& info : kSchemes) {
    if (prefix != info.prefix) continue;
    if (!info.native) {
      error = "endpoint " + Quoted(whole) + " is a " + info.where +
              " endpoint; this build uses " + NativeEndpointForm();
      return false;
    }
    const std::string fault = AddressFault(info.scheme, address);
    if (!fault.empty()) {
      error = EndpointError(whole, fault);
      return false;
    }
    endpoint.scheme = info.scheme;
    endpoint.address = address;
    endpoint.text = whole;
    return true;
  }
  error = "endpoint " + Quoted(whole) + " has an unknown scheme " +
          Quoted(prefix) + "; use " + NativeEndpointForm();
  return false;
}

}  // namespace ZKIPC::Net
