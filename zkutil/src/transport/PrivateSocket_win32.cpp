// Asio first: it brings winsock2.h, which must come before windows.h.
#include "PrivateSocket.h"
// clang-format off
#include <windows.h>
#include <mswsock.h>
// clang-format on

#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace ZKIPC::Net {

namespace {

std::error_code LastSocketError() {
  return std::error_code(::WSAGetLastError(), std::system_category());
}

}  // namespace

NativeSocket OpenNativeSocket(int family, int type, int protocol,
                              std::error_code& error) {
  const NativeSocket native =
      ::WSASocketW(family, type, protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (native == INVALID_SOCKET) error = LastSocketError();
  return native;
}

void CloseNativeSocket(NativeSocket socket) { ::closesocket(socket); }

namespace {

// AcceptEx, as Asio would, but into a socket made private, one after the
// other on the acceptor's completion port.
class AcceptChain final : public Accepting {
 public:
  using Socket = asio::ip::tcp::socket;

  AcceptChain(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
              ContextFor contextFor, OnAccepted<asio::ip::tcp> onAccepted)
      : acceptor_(acceptor),
        protocol_(protocol),
        contextFor_(std::move(contextFor)),
        onAccepted_(std::move(onAccepted)),
        strand_(asio::make_strand(acceptor.get_executor())),
        retry_(strand_) {
    asio::post(strand_, [this] { Next(); });
  }
  // The acceptor's context runs no more: nothing of it is pending.
  ~AcceptChain() override = default;
  AcceptChain(const AcceptChain&) = delete;
  AcceptChain& operator=(const AcceptChain&) = delete;

  void Close() override {
    asio::post(strand_, [this] {
      closed_ = true;
      retry_.cancel();
      std::error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  void Next() {
    if (closed_) return;
    // Of the context that will serve it: a socket keeps the completion
    // port it was first given.
    Socket unused(contextFor_());
    std::error_code error;
    OpenPrivate(unused, protocol_, error);
    if (error) return RetrySoon();
    // Both addresses, as AcceptEx writes them.
    constexpr DWORD kAddressSize = sizeof(sockaddr_storage) + 16;
    auto addresses = std::make_shared<std::array<char, 2 * kAddressSize>>();
    auto peer = std::make_shared<Socket>(std::move(unused));
    const NativeSocket listening = acceptor_.native_handle();
    asio::windows::overlapped_ptr accepted(
        strand_, [this, peer, addresses, listening](
                     const std::error_code& failed, std::size_t) {
          if (closed_ || failed == asio::error::operation_aborted) return;
          std::error_code outcome = failed;
          if (!outcome &&
              ::setsockopt(peer->native_handle(), SOL_SOCKET,
                           SO_UPDATE_ACCEPT_CONTEXT,
                           reinterpret_cast<const char*>(&listening),
                           sizeof listening) != 0) {
            outcome = LastSocketError();
          }
          if (outcome) {
            std::error_code ignored;
            peer->close(ignored);
            return RetrySoon();
          }
          asio::post(peer->get_executor(),
                     [this, peer] { onAccepted_(std::move(*peer)); });
          Next();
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
  }

  // Out of handles or memory for a moment: try again shortly rather than
  // in a busy loop.
  void RetrySoon() {
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](const std::error_code& stopped) {
      if (!stopped) Next();
    });
  }

  asio::ip::tcp::acceptor& acceptor_;
  const asio::ip::tcp protocol_;
  const ContextFor contextFor_;
  const OnAccepted<asio::ip::tcp> onAccepted_;
  // Several threads run the context: the chain's steps go one at a time.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer retry_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Accepting> AcceptPrivately(
    asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
    ContextFor contextFor, OnAccepted<asio::ip::tcp> onAccepted) {
  return std::make_unique<AcceptChain>(
      acceptor, protocol, std::move(contextFor), std::move(onAccepted));
}

}  // namespace ZKIPC::Net
