#include "PrivateSocket_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

namespace ZKIPC::Net {

namespace {

// A thread of the listener's own that waits in poll, which reports a
// waiting connection however long it has waited, and takes every one with
// accept4, which makes it close-on-exec at once. (Asio's wait on the
// listening socket would miss a connection that came between the last
// accept and the next wait, and Asio's own accept leaves it inheritable.)
template <class Protocol>
class AcceptThread final : public Accepting {
 public:
  using Socket = asio::basic_stream_socket<Protocol>;

  AcceptThread(asio::basic_socket_acceptor<Protocol>& acceptor,
               const Protocol& protocol, ContextFor contextFor,
               OnAccepted<Protocol> onAccepted)
      : listening_(acceptor.native_handle()),
        protocol_(protocol),
        contextFor_(std::move(contextFor)),
        onAccepted_(std::move(onAccepted)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this] { Run(); }) {}

  ~AcceptThread() override {
    Close();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  AcceptThread(const AcceptThread&) = delete;
  AcceptThread& operator=(const AcceptThread&) = delete;

  void Close() override {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // Counted already: the thread wakes all the same.
    }
  }

 private:
  void Run() {
    pollfd waits[2] = {{listening_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      if (!TakeWaiting()) {
        // Out of descriptors or memory: try again shortly.
        if (::poll(&waits[1], 1, 50) != 0) return;
      }
    }
  }

  // Takes every connection that waits; false when the system has no
  // descriptor or memory for one now.
  bool TakeWaiting() {
    for (;;) {
      const int native = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (native < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      Socket socket(contextFor_());
      std::error_code error;
      socket.assign(protocol_, native, error);
      if (error) {
        ::close(native);
        continue;
      }
      const auto executor = socket.get_executor();
      asio::post(executor, [this, socket = std::move(socket)]() mutable {
        onAccepted_(std::move(socket));
      });
    }
  }

  const int listening_;
  const Protocol protocol_;
  const ContextFor contextFor_;
  const OnAccepted<Protocol> onAccepted_;
  const int wake_;
  std::thread thread_;
};

}  // namespace

NativeSocket OpenNativeSocket(int family, int type, int protocol,
                              std::error_code& error) {
  const NativeSocket native = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (native < 0) error.assign(errno, std::generic_category());
  return native;
}

void CloseNativeSocket(NativeSocket socket) { ::close(socket); }

std::unique_ptr<Accepting> AcceptPrivately(
    asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
    ContextFor contextFor, OnAccepted<asio::ip::tcp> onAccepted) {
  return std::make_unique<AcceptThread<asio::ip::tcp>>(
      acceptor, protocol, std::move(contextFor), std::move(onAccepted));
}

std::unique_ptr<Accepting> AcceptPrivately(
    asio::local::stream_protocol::acceptor& acceptor,
    const asio::local::stream_protocol& protocol, ContextFor contextFor,
    OnAccepted<asio::local::stream_protocol> onAccepted) {
  return std::make_unique<AcceptThread<asio::local::stream_protocol>>(
      acceptor, protocol, std::move(contextFor), std::move(onAccepted));
}

}  // namespace ZKIPC::Net
