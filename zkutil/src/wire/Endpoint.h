// Endpoints of an exchange between processes, as text: "SCHEME:ADDRESS".
//
//   unix:PATH   a local stream socket at PATH (Linux); PATH is 1 to 107
//               bytes, as a socket address holds it
//   pipe:NAME   the named pipe \\.\pipe\NAME (Windows); NAME is 1 to 247
//               printable characters, no backslash
//   tcp:HOST:PORT@FILE
//               a loopback TCP connection (both platforms). HOST is an
//               address of this machine's loopback: 127.x.y.z, [::1], or
//               localhost (127.0.0.1); no other, since nothing on the way
//               is encrypted. PORT is 0 to 65535; a host given 0 picks one.
//               FILE is the endpoint file: the host writes there the
//               endpoint it serves and the secrets of the connection, and
//               a joining process reads them from it (and, given PORT 0,
//               the port).
//   tcp:@FILE   (join only) the endpoint that FILE names
//
// The parser knows every scheme on every platform, so that an endpoint of
// the other platform is refused as such, not as unknown text.
#ifndef ZKUTIL_SRC_ENDPOINT_H_
#define ZKUTIL_SRC_ENDPOINT_H_

#include <cstdint>
#include <string>

namespace ZKIPC::Net {

enum class Scheme { Unix, Pipe, Tcp };

struct Endpoint {
  Scheme scheme = Scheme::Unix;
  std::string address;  // PATH or NAME; tcp: HOST as an address literal
  std::string text;     // the endpoint as given
  // tcp: only.
  std::uint16_t port = 0;
  std::string file;       // the endpoint file
  bool fromFile = false;  // tcp:@FILE, which only a joining process uses
};

// Parses `text`. On a refusal returns false and sets `error` to a sentence
// that quotes the endpoint and says what is wrong with it.
bool ParseEndpoint(const char* text, Endpoint& endpoint, std::string& error);

// The text of a tcp: endpoint: tcp:HOST:PORT@FILE, with [] around an IPv6
// HOST.
std::string TcpEndpointText(const std::string& address, std::uint16_t port,
                            const std::string& file);

// The schemes this build serves, for messages ("unix:PATH").
const char* NativeEndpointForm();

// A message about `endpoint`: endpoint "TEXT": WHAT.
std::string EndpointError(const std::string& endpoint, const std::string& what);
// The message of an endpoint that another process serves.
std::string ServedElsewhere(const std::string& endpoint);
// The message of a host refused `endpoint`: another process serves it when
// `servedElsewhere` (`what` names that process: " (pid N)", or empty), or
// else `what` went wrong.
std::string EndpointRefusal(const std::string& endpoint, bool servedElsewhere,
                            const std::string& what);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_ENDPOINT_H_
