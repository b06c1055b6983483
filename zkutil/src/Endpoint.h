// Endpoints of an exchange between processes, as text: "SCHEME:ADDRESS".
//
//   unix:PATH   a local stream socket at PATH (Linux); PATH is 1 to 107
//               bytes, as a socket address holds it
//   pipe:NAME   the named pipe \\.\pipe\NAME (Windows); NAME is 1 to 247
//               printable characters, no backslash
//
// The parser knows every scheme on every platform, so that an endpoint of
// the other platform is refused as such, not as unknown text.
#ifndef ZKUTIL_SRC_ENDPOINT_H_
#define ZKUTIL_SRC_ENDPOINT_H_

#include <string>

namespace ZKIPC::Net {

enum class Scheme { Unix, Pipe };

struct Endpoint {
  Scheme scheme = Scheme::Unix;
  std::string address;  // PATH or NAME
  std::string text;     // the endpoint as given
};

// Parses `text`. On a refusal returns false and sets `error` to a sentence
// that quotes the endpoint and says what is wrong with it.
bool ParseEndpoint(const char* text, Endpoint& endpoint, std::string& error);

// The schemes this build serves, for messages ("unix:PATH").
const char* NativeEndpointForm();

// A message about `endpoint`: endpoint "TEXT": WHAT.
std::string EndpointError(const std::string& endpoint, const std::string& what);
// The message of an endpoint that another process serves.
std::string ServedElsewhere(const std::string& endpoint);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_ENDPOINT_H_
