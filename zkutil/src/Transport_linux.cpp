// unix:PATH, a local stream socket.
//
// The host holds an exclusive lock on PATH.lock for as long as it serves
// PATH; whoever holds it owns PATH. A socket file there without a lock
// holder, and which no one answers on, is a dead host's and is replaced. A
// held lock, or a socket that answers, is a live host's and is never taken
// over. The socket is made with mode 0600 before it listens, and each side
// checks the other's uid (SO_PEERCRED).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  explicit SocketChannel(Socket socket) : StreamChannel(std::move(socket)) {
    std::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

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

  void Block() override {
    std::error_code ignored;
    stream_.non_blocking(false, ignored);
    // Reads and writes go straight to the system, which waits.
    stream_.native_non_blocking(false, ignored);
  }

  // Ends blocked reads and writes at once; the descriptor stays open
  // until Close, so that no other file can take its number meanwhile.
  void Interrupt() override { ::shutdown(stream_.native_handle(), SHUT_RDWR); }

  std::size_t WriteNow(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    const std::size_t count = stream_.write_some(buffers, error);
    if (error == asio::error::would_block) error.clear();
    return count;
  }

  bool Peer(PeerIdentity& peer, std::string& error) override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(stream_.native_handle(), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &length) != 0) {
      error = "SO_PEERCRED: " + ErrorText(errno);
      return false;
    }
    peer.processId = static_cast<std::uint32_t>(credentials.pid);
    peer.userId = credentials.uid;
    peer.user = std::to_string(credentials.uid);
    return true;
  }
};

// The open lock file of `lockPath`, locked; -1 with `error` set when another
// process holds it or it cannot be had.
int TakeLock(const std::string& lockPath, const std::string& endpoint,
             std::string& error) {
  // A host that stops removes its lock file while it holds it. A file
  // opened just before that is locked in vain: hold the lock only on the
  // file that the path names once the lock is had.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(lockPath.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = EndpointError(
          endpoint, "cannot open " + lockPath + ": " + ErrorText(errno));
      return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid()) {
      ::close(fd);
      error = EndpointError(endpoint,
                            lockPath + " is not a lock file of this user");
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      char pid[32] = {};
      const ssize_t got = ::pread(fd, pid, sizeof pid - 1, 0);
      ::close(fd);
      error = ServedElsewhere(endpoint);
      if (why == EWOULDBLOCK && got > 0) {
        error += " (pid ";
        error.append(pid, static_cast<std::size_t>(got));
        error += ")";
      } else if (why != EWOULDBLOCK) {
        error = EndpointError(
            endpoint, "cannot lock " + lockPath + ": " + ErrorText(why));
      }
      return -1;
    }
    struct stat named {};
    if (::stat(lockPath.c_str(), &named) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      return fd;
    }
    ::close(fd);
  }
  error = EndpointError(endpoint, lockPath + " keeps changing");
  return -1;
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

class UnixListener : public Listener {
 public:
  UnixListener(asio::io_context& io, std::string path, int lockFd)
      : acceptor_(io),
        retry_(io),
        path_(std::move(path)),
        lockPath_(path_ + ".lock"),
        lockFd_(lockFd) {}

  ~UnixListener() override {
    std::error_code ignored;
    acceptor_.close(ignored);
    // Only the socket this host made: never one that replaced it.
    struct stat now {};
    if (bound_ && ::lstat(path_.c_str(), &now) == 0 &&
        now.st_ino == socketFile_.st_ino && now.st_dev == socketFile_.st_dev) {
      ::unlink(path_.c_str());
    }
    // Removed while locked; see TakeLock.
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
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
    std::error_code failed;
    acceptor_.open(Protocol(), failed);
    if (!failed) acceptor_.bind(Protocol::endpoint(path_), failed);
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
    acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    if (failed) {
      error = EndpointError(
          endpoint, "cannot listen on " + path_ + ": " + failed.message());
      return false;
    }
    // For the message of a second host.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(lockFd_, 0) == 0) {
      [[maybe_unused]] const ssize_t written =
          ::pwrite(lockFd_, pid.data(), pid.size(), 0);
    }
    return true;
  }

  void Start(asio::io_context& connections, OnChannel onChannel) override {
    connections_ = &connections;
    onChannel_ = std::move(onChannel);
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
  }

  void Close() override {
    asio::post(acceptor_.get_executor(), [this] {
      closed_ = true;
      std::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept(
        *connections_, [this](const std::error_code& failed, Socket socket) {
          if (closed_ || failed == asio::error::operation_aborted) return;
          if (!failed) {
            onChannel_(std::make_unique<SocketChannel>(std::move(socket)));
            Accept();
            return;
          }
          // Out of descriptors or memory for a moment: try again shortly
          // rather than in a busy loop.
          retry_.expires_after(std::chrono::milliseconds(50));
          retry_.async_wait([this](const std::error_code& cancelled) {
            if (!cancelled && !closed_) Accept();
          });
        });
  }

  Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string path_;
  std::string lockPath_;
  int lockFd_;
  struct stat socketFile_ {};
  bool bound_ = false;
  bool closed_ = false;
  asio::io_context* connections_ = nullptr;
  OnChannel onChannel_;
};

class UnixTransport : public Transport {
 public:
  explicit UnixTransport(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  std::unique_ptr<Listener> Listen(asio::io_context& io,
                                   std::string& error) override {
    const int lockFd =
        TakeLock(endpoint_.address + ".lock", endpoint_.text, error);
    if (lockFd < 0) return nullptr;
    auto listener =
        std::make_unique<UnixListener>(io, endpoint_.address, lockFd);
    if (!listener->Bind(endpoint_.text, error)) return nullptr;
    return listener;
  }

  Connection Connect(asio::io_context& io,
                     Clock::time_point deadline) override {
    Socket socket(io);
    std::error_code result;
    bool done = false;
    socket.async_connect(Protocol::endpoint(endpoint_.address),
                         [&](const std::error_code& failed) {
                           result = failed;
                           done = true;
                         });
    io.restart();
    io.run_until(deadline);
    Connection connection;
    if (!done) {
      std::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      connection.status = Status::TimedOut;
      connection.error = EndpointError(
          endpoint_.text, "the host did not accept the connection in time");
    } else if (result) {
      connection.status = Status::HostGone;
      connection.error = EndpointError(
          endpoint_.text, "no host serves it (" + result.message() + ")");
    } else {
      connection.channel = std::make_unique<SocketChannel>(std::move(socket));
    }
    return connection;
  }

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
    default:
      return nullptr;
  }
}

}  // namespace ZKIPC::Net
