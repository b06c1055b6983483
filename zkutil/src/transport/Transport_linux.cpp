// unix:PATH, a local stream socket; and the streams of Linux's sockets,
// local and TCP, the host's and the joining side's.
//
// The host holds an exclusive lock on PATH.lock for as long as it serves
// PATH; whoever holds it owns PATH. A socket file there without a lock
// holder, and which no one answers on, is a dead host's and is replaced. A
// held lock, or a socket that answers, is a live host's and is never taken
// over. The socket is made with mode 0600 before it listens, and each side
// checks the other's uid (SO_PEERCRED).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <type_traits>

#include "PrivateFile.h"
#include "PrivateSocket_linux.h"
#include "SocketPacing_linux.h"
#include "Transport.h"

namespace ZKIPC::Net {

namespace {

using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;

std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

// Who is at the other end: the process and user that the system names
// for a local socket, the address for a TCP one.
bool PeerOf(Socket&, int fd, PeerIdentity& peer, std::string& error) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    error = "SO_PEERCRED: " + ErrorText(errno);
    return false;
  }
  peer.processId = static_cast<std::uint32_t>(credentials.pid);
  peer.userId = credentials.uid;
  peer.user = std::to_string(credentials.uid);
  return true;
}

bool PeerOf(asio::ip::tcp::socket& socket, int, PeerIdentity& peer,
            std::string& error) {
  return TcpPeer(socket, peer, error);
}

// Sends `first` and `second` together: all of them, or with MSG_DONTWAIT
// what goes at once. How much went.
std::size_t Send(int fd, asio::const_buffer first, asio::const_buffer second,
                 int flags, std::error_code& error) {
  std::size_t total = 0;
  for (;;) {
    iovec pieces[2];
    int count = 0;
    for (const asio::const_buffer& piece : {first, second}) {
      if (piece.size() == 0) continue;
      // sendmsg only reads what iov_base points to.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
      pieces[count].iov_base = const_cast<void*>(piece.data());
      pieces[count].iov_len = piece.size();
      ++count;
    }
    if (count == 0) return total;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, asio::error::get_system_category());
      return total;
    }
    const auto done = static_cast<std::size_t>(sent);
    total += done;
    const std::size_t fromFirst = std::min(done, first.size());
    first += fromFirst;
    second += done - fromFirst;
  }
}

// The host's stream of a socket of Asio's reactor (epoll). It reads
// through Asio, and writes header and payload together in one sendmsg,
// through Asio only what the socket did not take at once. Asio (1.22)
// tries a read before every wait, which finds nothing when the last read
// emptied the socket: a wait costs that read or, for an async_wait, an
// epoll_ctl, and so a 40-byte round trip four calls where a blocking
// server makes two. It may spin (SocketPacing) before it sleeps. A large
// frame comes in few pieces: a local socket's sender grows its send
// buffer to take it at once, and over TCP the host wakes once for the
// rest of it.
template <class Stream>
class ReactorHostStream final : public HostStream {
 public:
  explicit ReactorHostStream(Stream stream)
      : stream_(std::move(stream)), fd_(stream_.native_handle()) {
    std::error_code ignored;
    stream_.native_non_blocking(true, ignored);
  }
  ~ReactorHostStream() override { Close(); }
  ReactorHostStream(const ReactorHostStream&) = delete;
  ReactorHostStream& operator=(const ReactorHostStream&) = delete;

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    if (pacing_.spins()) {
      std::error_code error;
      const std::size_t count = pacing_.SpinRead(fd_, buffer, error);
      if (count != 0 || error) {
        // Through the event loop, as Asio would, never from within.
        asio::post(stream_.get_executor(), [handler = std::move(handler), error,
                                            count] { handler(error, count); });
        return;
      }
    }
    if (marked_) {
      stream_.async_wait(
          Stream::wait_read, [this, buffer, handler = std::move(handler)](
                                 const std::error_code& failed) mutable {
            std::error_code error = failed;
            const std::size_t count =
                failed
                    ? 0
                    : SocketPacing::Receive(fd_, buffer, MSG_DONTWAIT, error);
            if (SocketPacing::WouldWait(error)) {
              return stream_.async_receive(buffer, std::move(handler));
            }
            handler(error, count);
          });
      return;
    }
    stream_.async_receive(buffer, std::move(handler));
  }

  void Expect(std::size_t bytes) override {
    marked_ = pacing_.Expect(fd_, bytes, kTcp);
  }

  void Spin(std::chrono::microseconds spin) override { pacing_.SetSpin(spin); }

  std::size_t WriteNow(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    if constexpr (!kTcp) pacing_.FitSend(fd_, first.size() + second.size());
    const std::size_t sent = Send(fd_, first, second, MSG_DONTWAIT, error);
    if (error == asio::error::would_block) error.clear();
    return sent;
  }

  bool WriteAside(asio::const_buffer bytes, std::error_code& error) override {
    // A stream socket takes a few bytes whole or none while it has room.
    // Not through WriteNow: the pacing is the loop's alone.
    const std::size_t sent =
        Send(fd_, bytes, asio::const_buffer(), MSG_DONTWAIT, error);
    if (error == asio::error::would_block) error.clear();
    return sent == bytes.size();
  }

  void Write(asio::const_buffer first, asio::const_buffer second,
             Handler handler) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    asio::async_write(stream_, buffers, AllAtOnce(), std::move(handler));
  }

  void Close() override {
    fd_ = -1;
    std::error_code ignored;
    stream_.close(ignored);
  }

  bool Peer(PeerIdentity& peer, std::string& error) override {
    return PeerOf(stream_, fd_, peer, error);
  }

 private:
  // TCP's buffers size themselves (and a size set stops that); a local
  // socket's do not.
  static constexpr bool kTcp = std::is_same_v<Stream, asio::ip::tcp::socket>;

  Stream stream_;
  // The descriptor until Close, then -1, so that no write reaches a file
  // that took its number; WriteAside may read it from another thread.
  std::atomic<int> fd_;
  // Touched on the loop only.
  SocketPacing pacing_;
  // Whether the next read waits for the wake-up of a low-water mark.
  bool marked_ = false;
};

// The joining side's stream of a connected socket: the system's own
// blocking calls on its descriptor, which it takes from Asio. Asio's
// reactor holds every socket it opens in an epoll set, which each wake-up
// on the socket would then call back, though no thread waits there. It
// may spin (SocketPacing) before it blocks, and a local socket's send
// buffer grows to take a large frame at once.
class BlockingStream final : public JoinedStream {
 public:
  // Asks who the peer is while the socket is still Asio's.
  template <class Stream>
  explicit BlockingStream(Stream stream)
      : local_(std::is_same_v<Stream, Socket>) {
    knowsPeer_ = PeerOf(stream, stream.native_handle(), peer_, peerError_);
    std::error_code failed;
    const int fd = stream.release(failed);
    if (failed) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
  }
  ~BlockingStream() override { Close(); }
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;

  void Spin(std::chrono::microseconds spin) override { pacing_.SetSpin(spin); }

  std::size_t WriteAll(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    if (local_) pacing_.FitSend(fd_, first.size() + second.size());
    return Send(fd_, first, second, 0, error);
  }

  std::size_t ReadSomeWaiting(asio::mutable_buffer buffer,
                              std::error_code& error) override {
    if (pacing_.spins()) {
      const std::size_t count = pacing_.SpinRead(fd_, buffer, error);
      if (count != 0 || error) return count;
    }
    return SocketPacing::Receive(fd_, buffer, 0, error);
  }

  std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                          std::error_code& error) override {
    const std::size_t count =
        SocketPacing::Receive(fd_, buffer, MSG_DONTWAIT, error);
    if (SocketPacing::WouldWait(error)) error.clear();
    return count;
  }

  // Ends blocked reads and writes at once; the descriptor stays open until
  // Close, so that no other file can take its number meanwhile.
  void Interrupt() override {
    const int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void Close() override {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  bool Peer(PeerIdentity& peer, std::string& error) override {
    if (knowsPeer_) {
      peer = peer_;
    } else {
      error = peerError_;
    }
    return knowsPeer_;
  }

 private:
  // The descriptor until Close; Interrupt may read it from another thread.
  std::atomic<int> fd_{-1};
  // A local socket's, whose send buffer does not size itself.
  const bool local_;
  SocketPacing pacing_;
  bool knowsPeer_ = false;
  PeerIdentity peer_;
  std::string peerError_;
};

std::unique_ptr<HostStream> MakeLocalHostStream(Socket socket) {
  return std::make_unique<ReactorHostStream<Socket>>(std::move(socket));
}

std::unique_ptr<JoinedStream> MakeLocalJoinedStream(Socket socket) {
  return std::make_unique<BlockingStream>(std::move(socket));
}

// Each frame is written whole; waiting to coalesce only adds latency.
asio::ip::tcp::socket WithoutDelay(asio::ip::tcp::socket socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return socket;
}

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

class UnixListener : public SocketListener<Protocol> {
 public:
  UnixListener(asio::io_context& io, std::string path,
               std::unique_ptr<FileLock> lock)
      : SocketListener(io, Protocol(), AcceptPrivately, MakeLocalHostStream),
        path_(std::move(path)),
        lock_(std::move(lock)) {}

  ~UnixListener() override {
    StopAccepting();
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
    LockRefusal refused;
    std::unique_ptr<FileLock> lock = LockFile(endpoint_.address, refused);
    if (lock == nullptr) {
      error =
          EndpointRefusal(endpoint_.text, refused.heldElsewhere, refused.what);
      return nullptr;
    }
    auto listener =
        std::make_unique<UnixListener>(io, endpoint_.address, std::move(lock));
    if (!listener->Bind(endpoint_.text, error)) return nullptr;
    return listener;
  }

  Connection Connect(asio::io_context& io,
                     Clock::time_point deadline) override {
    return ConnectBefore(io, Protocol::endpoint(endpoint_.address), deadline,
                         endpoint_.text, MakeLocalJoinedStream);
  }

  std::string Served() const override { return endpoint_.text; }

  bool SameUser(const PeerIdentity& peer) const override {
    return peer.userId == ::geteuid();
  }

 private:
  Endpoint endpoint_;
};

}  // namespace

std::unique_ptr<HostStream> MakeHostSocketStream(asio::ip::tcp::socket socket) {
  return std::make_unique<ReactorHostStream<asio::ip::tcp::socket>>(
      WithoutDelay(std::move(socket)));
}

std::unique_ptr<JoinedStream> MakeJoinedSocketStream(
    asio::ip::tcp::socket socket) {
  return std::make_unique<BlockingStream>(WithoutDelay(std::move(socket)));
}

void PrepareTcpListener(asio::ip::tcp::acceptor& acceptor,
                        std::error_code& error) {
  // Lets a host that comes back take its port while connections of the
  // last one linger; Linux never lets two listen on it at once.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
}

std::size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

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
