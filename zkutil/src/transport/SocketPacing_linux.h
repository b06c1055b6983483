// What a socket of Linux does so that a frame crosses in few system calls:
// a send buffer that takes a large frame at once (local sockets), a
// low-water mark that wakes a TCP reader once for the rest of a large
// frame, and the optional spin of a reader on a quiet connection.
#ifndef ZKUTIL_SRC_TRANSPORT_SOCKETPACING_LINUX_H_
#define ZKUTIL_SRC_TRANSPORT_SOCKETPACING_LINUX_H_

#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <system_error>
#include <thread>

namespace ZKIPC::Net {

class SocketPacing {
 public:
  // Below this a frame's rest is not worth a call to set a mark: the
  // system hands that much over in one piece anyway.
  static constexpr std::size_t kMarkFrom = std::size_t{64} * 1024;
  // The highest mark: the system holds what a mark asks for in the
  // socket besides the frame's own buffer.
  static constexpr std::size_t kHighestMark = std::size_t{4} << 20;

  void SetSpin(std::chrono::microseconds spin) { spin_ = spin; }
  // Whether a read spins now: never inside a frame, where the rest is on
  // its way and the connection is not quiet.
  bool spins() const { return spin_.count() > 0 && expected_ == 0; }

  // Reads what arrives at `fd` without waiting, again and again for up to
  // the spin: how much came, or 0 with `error` set when the connection
  // ended or broke, or 0 alone when nothing came in time. Between reads it
  // yields the core, so that a peer on the same core (that will send what
  // this side waits for) runs; with none there, it goes on at once.
  std::size_t SpinRead(int fd, asio::mutable_buffer buffer,
                       std::error_code& error) const {
    const auto until = std::chrono::steady_clock::now() + spin_;
    do {
      const std::size_t count = Receive(fd, buffer, MSG_DONTWAIT, error);
      if (count != 0 || !WouldWait(error)) return count;
      error.clear();
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return 0;
  }

  // Takes the `bytes` that the frame being read still needs (0 between
  // frames). With `mark` (TCP), sets the socket's receive low-water mark
  // to them for a large frame, so that the system wakes the reader once
  // they are there instead of at every segment; 1 for the rest. The system
  // still wakes it at the end of the connection, and once the sender could
  // send little more (the rest within a segment of the receive window).
  // Whether a mark above 1 stands: then the read waits for the wake-up, as
  // a read at once would take only what has come and end the gain.
  bool Expect(int fd, std::size_t bytes, bool mark) {
    expected_ = bytes;
    if (!mark) return false;
    const int wanted =
        bytes < kMarkFrom ? 1 : static_cast<int>(std::min(bytes, kHighestMark));
    if (wanted != mark_ && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted,
                                        sizeof wanted) == 0) {
      mark_ = wanted;
    }
    return mark_ > 1;
  }

  // Grows the send buffer of a local socket so that a frame of `bytes`
  // goes in at once, and its reader takes it in few pieces, where the
  // system allows (it bounds the size by net.core.wmem_max). The system
  // keeps nothing for a buffer but what is in flight, and doubles the size
  // asked for, which leaves room for its own overhead.
  void FitSend(int fd, std::size_t bytes) {
    if (bytes <= asked_) return;
    asked_ = bytes;
    const int size = static_cast<int>(
        std::min<std::size_t>(bytes, std::numeric_limits<int>::max() / 2));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // One recv: how much came, or 0 with `error` set.
  static std::size_t Receive(int fd, asio::mutable_buffer buffer, int flags,
                             std::error_code& error) {
    if (buffer.size() == 0) return 0;
    for (;;) {
      const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), flags);
      if (count > 0) return static_cast<std::size_t>(count);
      if (count == 0) {
        error = asio::error::eof;
        return 0;
      }
      if (errno != EINTR) {
        error.assign(errno, asio::error::get_system_category());
        return 0;
      }
    }
  }

  static bool WouldWait(const std::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
  }

 private:
  std::chrono::microseconds spin_{0};
  std::size_t expected_ = 0;
  int mark_ = 1;
  // What the send buffer was last asked to take; until then Linux's
  // default (net.core.wmem_default), which a frame below needs no call for.
  std::size_t asked_ = std::size_t{208} * 1024;
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_TRANSPORT_SOCKETPACING_LINUX_H_
