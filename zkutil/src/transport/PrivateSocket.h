// Sockets that no child process inherits. Asio makes its sockets
// inheritable (no close-on-exec on Linux, inheritable handles on Windows),
// so a process that the host or a joining process starts would hold their
// connections: the other side would never see them close, and a listening
// socket would outlive its host in the child. The transports open, accept
// and connect through these instead, so that the sockets are private from
// the moment they exist. One implementation per platform
// (PrivateSocket_linux.cpp, PrivateSocket_win32.cpp).
#ifndef ZKUTIL_SRC_PRIVATE_SOCKET_H_
#define ZKUTIL_SRC_PRIVATE_SOCKET_H_

#include <asio.hpp>
#include <functional>
#include <memory>
#include <system_error>

namespace ZKIPC::Net {

using NativeSocket = asio::detail::socket_type;

// A new socket of the family, type and protocol given, that no child
// process inherits; invalid, with `error` set, on a failure.
NativeSocket OpenNativeSocket(int family, int type, int protocol,
                              std::error_code& error);
void CloseNativeSocket(NativeSocket socket);

// Opens `socket` (a stream socket or an acceptor) for `protocol`.
template <class Socket, class Protocol>
void OpenPrivate(Socket& socket, const Protocol& protocol,
                 std::error_code& error) {
  const NativeSocket native = OpenNativeSocket(
      protocol.family(), protocol.type(), protocol.protocol(), error);
  if (error) return;
  socket.assign(protocol, native, error);
  if (error) CloseNativeSocket(native);
}

// Called with each accepted socket, on its context.
template <class Protocol>
using OnAccepted = std::function<void(asio::basic_stream_socket<Protocol>&&)>;
// The context that the next accepted connection belongs to.
using ContextFor = std::function<asio::io_context&()>;

// Takes the connections that come to a listening socket, each private from
// the moment it exists, until it is closed or goes.
class Accepting {
 public:
  Accepting() = default;
  // Stops, and returns once nothing of it runs any more.
  virtual ~Accepting() = default;
  Accepting(const Accepting&) = delete;
  Accepting& operator=(const Accepting&) = delete;

  // Stops taking connections; from any thread.
  virtual void Close() = 0;
};

// Takes the connections at `acceptor` (opened by OpenPrivate for
// `protocol`, bound, listening and natively non-blocking) and hands each
// to `onAccepted` as a socket of the context that `contextFor` gives, on
// that context. When the system is out of descriptors or memory for a
// moment, it tries again shortly rather than in a busy loop.
std::unique_ptr<Accepting> AcceptPrivately(
    asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
    ContextFor contextFor, OnAccepted<asio::ip::tcp> onAccepted);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PRIVATE_SOCKET_H_
