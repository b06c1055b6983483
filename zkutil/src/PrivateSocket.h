// Sockets that no child process inherits. Asio makes its sockets
// inheritable (no close-on-exec on Linux, inheritable handles on Windows),
// so a process that the host or a joining process starts would hold their
// connections: the other side would never see them close, and a listening
// socket would outlive its host in the child. The transports open, accept
// and connect through these instead, so that the sockets are private from
// the moment they exist.
#ifndef ZKUTIL_SRC_PRIVATE_SOCKET_H_
#define ZKUTIL_SRC_PRIVATE_SOCKET_H_

#include <asio.hpp>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <mswsock.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ZKIPC::Net {

using NativeSocket = asio::detail::socket_type;

inline std::error_code LastSocketError() {
#if defined(_WIN32)
  return std::error_code(WSAGetLastError(), std::system_category());
#else
  return std::error_code(errno, std::generic_category());
#endif
}

inline void CloseNative(NativeSocket socket) {
#if defined(_WIN32)
  ::closesocket(socket);
#else
  ::close(socket);
#endif
}

// Opens `socket` (a stream socket or an acceptor) for `protocol`.
template <class Socket, class Protocol>
void OpenPrivate(Socket& socket, const Protocol& protocol,
                 std::error_code& error) {
#if defined(_WIN32)
  const NativeSocket native = ::WSASocketW(
      protocol.family(), protocol.type(), protocol.protocol(), nullptr, 0,
      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (native == INVALID_SOCKET) {
#else
  const NativeSocket native = ::socket(
      protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (native < 0) {
#endif
    error = LastSocketError();
    return;
  }
  socket.assign(protocol, native, error);
  if (error) CloseNative(native);
}

// Accepts the next connection at `acceptor` (opened by OpenPrivate, and on
// Linux natively non-blocking, so that a connection that went before it
// was taken never blocks the thread) as a socket of `context`, and calls
// `handler(error, Socket&& socket)` on the acceptor's executor; the socket
// is open when `error` is not set.
template <class Protocol, class Handler>
void AcceptPrivate(asio::basic_socket_acceptor<Protocol>& acceptor,
                   asio::io_context& context, const Protocol& protocol,
                   Handler handler) {
  using Socket = asio::basic_stream_socket<Protocol>;
#if defined(_WIN32)
  // AcceptEx, as Asio would, but into a socket made private.
  Socket unused(context);
  std::error_code error;
  OpenPrivate(unused, protocol, error);
  if (error) {
    asio::post(acceptor.get_executor(),
               [handler = std::move(handler), error, &context]() mutable {
                 handler(error, Socket(context));
               });
    return;
  }
  // Both addresses, as AcceptEx writes them.
  constexpr DWORD kAddressSize = sizeof(sockaddr_storage) + 16;
  auto addresses = std::make_shared<std::array<char, 2 * kAddressSize>>();
  auto peer = std::make_shared<Socket>(std::move(unused));
  const NativeSocket listening = acceptor.native_handle();
  asio::windows::overlapped_ptr accepted(
      acceptor.get_executor(),
      [handler = std::move(handler), peer, addresses, listening](
          const std::error_code& failed, std::size_t) mutable {
        std::error_code outcome = failed;
        if (!outcome) {
          const NativeSocket native = peer->native_handle();
          if (::setsockopt(native, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                           reinterpret_cast<const char*>(&listening),
                           sizeof listening) != 0) {
            outcome = LastSocketError();
          }
        }
        if (outcome) {
          std::error_code ignored;
          peer->close(ignored);
        }
        handler(outcome, std::move(*peer));
      });
  DWORD received = 0;
  const BOOL done =
      ::AcceptEx(listening, peer->native_handle(), addresses->data(), 0,
                 kAddressSize, kAddressSize, &received, accepted.get());
  const int why = ::WSAGetLastError();
  if (done || why == ERROR_IO_PENDING) {
    accepted.release();
  } else {
    accepted.complete(std::error_code(why, std::system_category()), 0);
  }
#else
  // Waits until a connection is there, then takes it with accept4, which
  // makes it close-on-exec at once.
  acceptor.async_wait(
      asio::socket_base::wait_read,
      [&acceptor, &context, protocol,
       handler = std::move(handler)](const std::error_code& failed) mutable {
        Socket socket(context);
        if (failed) {
          handler(failed, std::move(socket));
          return;
        }
        const int native =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (native < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
              errno == ECONNABORTED) {
            AcceptPrivate(acceptor, context, protocol, std::move(handler));
            return;
          }
          handler(LastSocketError(), std::move(socket));
          return;
        }
        std::error_code error;
        socket.assign(protocol, native, error);
        if (error) CloseNative(native);
        handler(error, std::move(socket));
      });
#endif
}

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PRIVATE_SOCKET_H_
