// unix:PATH, a local stream socket.
//
// The host holds an exclusive lock on PATH.lock for as long as it serves
// PATH; whoever holds it owns PATH. A socket file there without a lock
// holder, and which no one answers on, is a dead host's and is replaced. A
// held lock, or a socket that answers, is a live host's and is never taken
// over. The socket is made with mode 0600 before it listens, and each side
// checks the other's uid (SO_PEERCRED).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "PrivateFile.h"
#include "Transport.h"

namespace ZKIPC::Net {

namespace {

using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;

std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

// A socket read and written as soon as it is ready: a read waits for the
// socket to be readable and then reads once, and WriteNow writes at once,
// so that a round trip costs no more system calls than it must (Asio's own
// reads try first and wait after, one call more each time).
class SocketChannel final : public StreamChannel<Socket> {
 public:
  explicit SocketChannel(Socket socket)
      : StreamChannel(std::move(socket)), open_(stream_.native_handle()) {
    std::error_code ignored;
    stream_.non_blocking(true, ignored);
  }
  ~SocketChannel() override { Close(); }
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_wait(
        Socket::wait_read, [this, buffer, handler = std::move(handler)](
                               const std::error_code& failed) mutable {
          if (failed) {
            handler(failed, 0);
            return;
          }
          std::error_code error;
          const std::size_t count = stream_.read_some(buffer, error);
          if (error == asio::error::would_block) {
            ReadSome(buffer, std::move(handler));
            return;
          }
          handler(error, count);
        });
  }

  // Takes the descriptor from Asio: its reactor holds every socket it
  // opens in an epoll set, which each wake-up on the socket would then
  // call back, though no thread waits there once the calls block.
  void Block() override {
    std::error_code failed;
    stream_.release(failed);
    if (failed) {
      // Stays with Asio: reads and writes go straight to the system.
      stream_.non_blocking(false, failed);
      stream_.native_non_blocking(false, failed);
      return;
    }
    released_ = true;
    const int flags = ::fcntl(open_, F_GETFL);
    if (flags >= 0) ::fcntl(open_, F_SETFL, flags & ~O_NONBLOCK);
  }

  std::size_t WriteAll(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    if (!released_) return StreamChannel::WriteAll(first, second, error);
    // Frames up to the host's and joiner's coalescing limit come in
    // `first` alone: one call.
    const std::size_t sent = Send(first, 0, error);
    return error ? sent : sent + Send(second, 0, error);
  }

  std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                          std::error_code& error) override {
    if (!released_) return StreamChannel::ReadSomeNow(buffer, error);
    if (buffer.size() == 0) return 0;
    for (;;) {
      const ssize_t count = ::recv(open_, buffer.data(), buffer.size(), 0);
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

  void Close() override {
    const int fd = open_.exchange(-1);
    if (released_ && fd >= 0) ::close(fd);
    StreamChannel::Close();
  }

  // Ends blocked reads and writes at once; the descriptor stays open
  // until Close, so that no other file can take its number meanwhile.
  void Interrupt() override {
    const int fd = open_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  std::size_t WriteNow(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    if (released_) {
      std::size_t sent = Send(first, MSG_DONTWAIT, error);
      if (!error && sent == first.size()) {
        sent += Send(second, MSG_DONTWAIT, error);
      }
      if (error == asio::error::would_block) error.clear();
      return sent;
    }
    const std::array<asio::const_buffer, 2> buffers{first, second};
    const std::size_t count = stream_.write_some(buffers, error);
    if (error == asio::error::would_block) error.clear();
    return count;
  }

  bool Peer(PeerIdentity& peer, std::string& error) override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(open_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
        0) {
      error = "SO_PEERCRED: " + ErrorText(errno);
      return false;
    }
    peer.processId = static_cast<std::uint32_t>(credentials.pid);
    peer.userId = credentials.uid;
    peer.user = std::to_string(credentials.uid);
    return true;
  }

 private:
  // Sends `buffer` on the descriptor taken by Block: all of it, or with
  // MSG_DONTWAIT what goes at once. How much went.
  std::size_t Send(asio::const_buffer buffer, int flags,
                   std::error_code& error) const {
    std::size_t total = 0;
    while (total != buffer.size()) {
      const ssize_t sent =
          ::send(open_, static_cast<const char*>(buffer.data()) + total,
                 buffer.size() - total, flags | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        error.assign(errno, asio::error::get_system_category());
        break;
      }
      total += static_cast<std::size_t>(sent);
      if ((flags & MSG_DONTWAIT) != 0) break;
    }
    return total;
  }

  // The descriptor until Close; Interrupt may read it from another thread.
  std::atomic<int> open_;
  // Whether Block took the descriptor from Asio (and Close closes it).
  bool released_ = false;
};

// Whether a process answers on the socket at `path`. Unknown answers count
// as alive, so that nothing is taken over on a guess.
bool Answers(const std::string& path) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const Protocol::endpoint address(path);
  const int result =
      ::connect(fd, address.data(), static_cast<socklen_t>(address.size()));
  const int why = errno;
  ::close(fd);
  return result == 0 || (why != ECONNREFUSED && why != ENOENT);
}

class UnixListener : public SocketListener<Protocol, SocketChannel> {
 public:
  UnixListener(asio::io_context& io, std::string path,
               std::unique_ptr<FileLock> lock)
      : SocketListener(io, Protocol()),
        path_(std::move(path)),
        lock_(std::move(lock)) {}

  ~UnixListener() override {
    std::error_code ignored;
    acceptor().close(ignored);
    // Only the socket this host made: never one that replaced it.
    struct stat now {};
    if (bound_ && ::lstat(path_.c_str(), &now) == 0 &&
        now.st_ino == socketFile_.st_ino && now.st_dev == socketFile_.st_dev) {
      ::unlink(path_.c_str());
    }
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Binds and listens at the path; false with `error` set on a failure.
  bool Bind(const std::string& endpoint, std::string& error) {
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
      if (!S_ISSOCK(existing.st_mode)) {
        error = EndpointError(
            endpoint,
            path_ + " exists and is not a socket; it is left as it is");
        return false;
      }
      if (existing.st_uid != ::geteuid()) {
        error = EndpointError(
            endpoint, "the socket " + path_ + " belongs to another user");
        return false;
      }
      if (Answers(path_)) {
        error = ServedElsewhere(endpoint);
        return false;
      }
      // A dead host's socket.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        error = EndpointError(endpoint, "cannot remove the stale " + path_ +
                                            ": " + ErrorText(errno));
        return false;
      }
    }
    Protocol::acceptor& acceptor = this->acceptor();
    std::error_code failed;
    OpenPrivate(acceptor, protocol(), failed);
    if (!failed) acceptor.native_non_blocking(true, failed);
    if (!failed) acceptor.bind(Protocol::endpoint(path_), failed);
    if (failed) {
      error = EndpointError(endpoint, "cannot make the socket " + path_ + ": " +
                                          failed.message());
      return false;
    }
    bound_ = ::lstat(path_.c_str(), &socketFile_) == 0;
    // Before it listens, so that no one of another user ever connects.
    if (!bound_ || ::chmod(path_.c_str(), 0600) != 0) {
      error = EndpointError(
          endpoint, "cannot restrict " + path_ + ": " + ErrorText(errno));
      return false;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, failed);
    if (failed) {
      error = EndpointError(
          endpoint, "cannot listen on " + path_ + ": " + failed.message());
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  // Released after the socket file is gone.
  std::unique_ptr<FileLock> lock_;
  struct stat socketFile_ {};
  bool bound_ = false;
};

class UnixTransport : public Transport {
 public:
  explicit UnixTransport(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  std::unique_ptr<Listener> Listen(asio::io_context& io,
                                   std::string& error) override {
    std::unique_ptr<FileLock> lock =
        LockFile(endpoint_.address, endpoint_.text, error);
    if (lock == nullptr) return nullptr;
    auto listener =
        std::make_unique<UnixListener>(io, endpoint_.address, std::move(lock));
    if (!listener->Bind(endpoint_.text, error)) return nullptr;
    return listener;
  }

  Connection Connect(asio::io_context& io,
                     Clock::time_point deadline) override {
    return ConnectBefore<SocketChannel>(
        io, Protocol::endpoint(endpoint_.address), deadline, endpoint_.text);
  }

  std::string Served() const override { return endpoint_.text; }

  bool SameUser(const PeerIdentity& peer) const override {
    return peer.userId == ::geteuid();
  }

 private:
  Endpoint endpoint_;
};

}  // namespace

// One case per scheme this build serves (ParseEndpoint refuses the rest).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint) {
  switch (endpoint.scheme) {
    case Scheme::Unix:
      return std::make_unique<UnixTransport>(endpoint);
    case Scheme::Tcp:
      return MakeTcpTransport(endpoint);
    default:
      return nullptr;
  }
}

}  // namespace ZKIPC::Net
