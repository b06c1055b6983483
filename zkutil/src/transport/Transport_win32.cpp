// pipe:NAME, the named pipe \\.\pipe\NAME; and the streams of Windows's
// pipes and TCP sockets, the host's and the joining side's.
//
// The host makes every instance of the pipe with a security descriptor
// that admits only its own user, refuses remote clients, and makes the
// first with FILE_FLAG_FIRST_PIPE_INSTANCE, so that it never serves a pipe
// that another process made. Where the system does not enforce the flag
// (wine), a named mutex of the pipe, held while hosting, keeps a second
// host of this library out, and a look for a live pipe of the name any
// other server. Each side checks the other's user: the host
// impersonates the client for a moment to read its token, the client reads
// the token of the pipe's server process. Clients allow identification
// only, never impersonation with their rights.
// Asio first: it brings winsock2.h, which must come before windows.h.
#include "Transport.h"
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Files_win32.h"
#include "Security_win32.h"

namespace ZKIPC::Net {

namespace {

using Handle = asio::windows::stream_handle;

// The streams over Asio's completion port: a TCP socket, or one end of a
// pipe, the host's (server) or a joining process's. A read hands its buffer
// to the system at once, and a write that cannot gather sends one buffer
// after the other (the frame writer copies a small payload behind its
// header, so that a frame is one buffer). What differs between a socket
// and a pipe is in the overloads below, which the host's and the joining
// side's streams share.
using Tcp = asio::ip::tcp;

// A pipe's writes go in pieces: wine's server takes each write whole
// before the other end can read any of it, and the writes of all its
// processes in turn, so that one large frame in one call kept the first
// bytes of every other pipe back until all the large writes under way had
// gone in (seconds under load, past the host's silence limit).
constexpr std::size_t kPipePiece = std::size_t{1} << 20;

std::size_t PieceOf(const Tcp::socket&) {
  return std::numeric_limits<std::size_t>::max();
}
std::size_t PieceOf(const Handle&) { return kPipePiece; }

// Asks for at most `most` bytes a call of a write.
struct Pieces {
  std::size_t most;
  std::size_t operator()(const std::error_code& error, std::size_t) const {
    return error ? 0 : most;
  }
};

// Ends blocked reads and writes; a socket stays open until it is closed,
// so that no other handle can take its number meanwhile. A blocked call of
// another thread ends only when its I/O is cancelled (seen under wine).
void EndCalls(Tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_both, ignored);
  CancelIoEx(reinterpret_cast<HANDLE>(
                 static_cast<std::uintptr_t>(socket.native_handle())),
             nullptr);
}
void EndCalls(Handle& pipe) { CancelIoEx(pipe.native_handle(), nullptr); }

// Whether the connection looks open to the system (a pipe's end does
// not), and how many bytes a read takes now without waiting: a pipe's
// bytes there; for a socket with bytes or its end there, as many as the
// read asks.
bool LooksOpen(Tcp::socket& socket, std::size_t& count) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.native_handle(), &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  count = ready > 0 ? std::numeric_limits<std::size_t>::max() : 0;
  return ready >= 0;
}
bool LooksOpen(Handle& pipe, std::size_t& count) {
  DWORD available = 0;
  const BOOL open = PeekNamedPipe(pipe.native_handle(), nullptr, 0, nullptr,
                                  &available, nullptr);
  count = available;
  return open != FALSE;
}

// The process `processId` as the peer, of the user of `token`, which it
// closes.
bool PeerOfToken(ULONG processId, HANDLE token, PeerIdentity& peer) {
  peer.processId = processId;
  peer.user = UserOf(token);
  CloseHandle(token);
  return !peer.user.empty();
}

// Who is at the other end: a TCP socket's address; a pipe's client, for
// its server (the host), or its server, for a client.

bool ClientOfPipe(Handle& pipe, PeerIdentity& peer, std::string& error) {
  ULONG processId = 0;
  if (!GetNamedPipeClientProcessId(pipe.native_handle(), &processId)) {
    error = "GetNamedPipeClientProcessId: " + ErrorText(GetLastError());
    return false;
  }
  // Needs bytes read from the client first: the hello.
  if (!ImpersonateNamedPipeClient(pipe.native_handle())) {
    error = "ImpersonateNamedPipeClient: " + ErrorText(GetLastError());
    return false;
  }
  HANDLE token = nullptr;
  const BOOL opened =
      OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  const DWORD why = GetLastError();
  // A thread that stays in the client's identity must not go on.
  if (!RevertToSelf()) std::abort();
  if (!opened) {
    error = "OpenThreadToken: " + ErrorText(why);
    return false;
  }
  return PeerOfToken(processId, token, peer);
}

bool ServerOfPipe(Handle& pipe, PeerIdentity& peer, std::string& error) {
  ULONG processId = 0;
  if (!GetNamedPipeServerProcessId(pipe.native_handle(), &processId)) {
    error = "GetNamedPipeServerProcessId: " + ErrorText(GetLastError());
    return false;
  }
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) {
    error = "OpenProcess: " + ErrorText(GetLastError());
    return false;
  }
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  const DWORD why = GetLastError();
  CloseHandle(process);
  if (!opened) {
    error = "OpenProcessToken: " + ErrorText(why);
    return false;
  }
  return PeerOfToken(processId, token, peer);
}

bool PeerSeenByHost(Tcp::socket& socket, PeerIdentity& peer,
                    std::string& error) {
  return TcpPeer(socket, peer, error);
}
bool PeerSeenByHost(Handle& pipe, PeerIdentity& peer, std::string& error) {
  return ClientOfPipe(pipe, peer, error);
}
bool PeerSeenByJoined(Tcp::socket& socket, PeerIdentity& peer,
                      std::string& error) {
  return TcpPeer(socket, peer, error);
}
bool PeerSeenByJoined(Handle& pipe, PeerIdentity& peer, std::string& error) {
  return ServerOfPipe(pipe, peer, error);
}

// The host's stream: what a socket and a pipe share. Each writes without
// waiting in its own way (TcpHostStream, PipeHostStream).
template <class Stream>
class IocpHostStream : public HostStream {
 public:
  explicit IocpHostStream(Stream stream) : stream_(std::move(stream)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  // The read is with the system from the start and completes when bytes
  // come: there is no wake-up to save, nor a read to spin on.
  void Expect(std::size_t) override {}
  void Spin(std::chrono::microseconds) override {}
  void Write(asio::const_buffer first, asio::const_buffer second,
             Handler handler) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    asio::async_write(stream_, buffers, Pieces{PieceOf(stream_)},
                      std::move(handler));
  }
  void Close() override {
    std::error_code ignored;
    stream_.close(ignored);
  }
  bool Peer(PeerIdentity& peer, std::string& error) override {
    return PeerSeenByHost(stream_, peer, error);
  }

 protected:
  Stream stream_;
};

// A TCP socket writes at once what it takes: it is made non-blocking for
// this, which Asio's own operations do not mind.
class TcpHostStream final : public IocpHostStream<Tcp::socket> {
 public:
  explicit TcpHostStream(Tcp::socket socket)
      : IocpHostStream(std::move(socket)) {
    std::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  std::size_t WriteNow(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    const std::size_t sent = stream_.write_some(buffers, error);
    if (error == asio::error::would_block) error.clear();
    return sent;
  }
  bool WriteAside(asio::const_buffer bytes, std::error_code& error) override {
    // A stream socket takes a few bytes whole or none while it has room.
    return WriteNow(bytes, asio::const_buffer(), error) == bytes.size();
  }
};

// The server's end of a pipe, which cannot write without waiting: WriteNow
// writes nothing, and a write aside is one of its own.
class PipeHostStream final : public IocpHostStream<Handle> {
 public:
  explicit PipeHostStream(Handle pipe) : IocpHostStream(std::move(pipe)) {}
  ~PipeHostStream() override {
    if (aside_.event == nullptr) return;
    // The system writes into the OVERLAPPED until the write is over.
    if (aside_.pending) {
      CancelIoEx(stream_.native_handle(), &aside_.overlapped);
      WaitForSingleObject(aside_.event, INFINITE);
    }
    CloseHandle(aside_.event);
  }
  PipeHostStream(const PipeHostStream&) = delete;
  PipeHostStream& operator=(const PipeHostStream&) = delete;

  std::size_t WriteNow(asio::const_buffer, asio::const_buffer,
                       std::error_code&) override {
    return 0;
  }
  // A write of its own, outside Asio: the event's low bit keeps its end
  // off the completion port, which the loop serves. Pipes keep the order
  // of writes, so one under way goes before any later frame; one at a
  // time.
  bool WriteAside(asio::const_buffer bytes, std::error_code& error) override {
    if (bytes.size() > sizeof aside_.bytes) return false;
    if (aside_.event == nullptr) {
      aside_.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (aside_.event == nullptr) return false;
    } else if (aside_.pending) {
      if (!HasOverlappedIoCompleted(&aside_.overlapped)) return false;
      aside_.pending = false;
    }
    std::memcpy(aside_.bytes, bytes.data(), bytes.size());
    aside_.overlapped = OVERLAPPED{};
    aside_.overlapped.hEvent = reinterpret_cast<HANDLE>(
        reinterpret_cast<std::uintptr_t>(aside_.event) | 1);
    ResetEvent(aside_.event);
    if (WriteFile(stream_.native_handle(), aside_.bytes,
                  static_cast<DWORD>(bytes.size()), nullptr,
                  &aside_.overlapped) != 0) {
      return true;
    }
    const DWORD why = GetLastError();
    if (why == ERROR_IO_PENDING) {
      aside_.pending = true;
      return true;
    }
    error = std::error_code(static_cast<int>(why), std::system_category());
    return false;
  }

 private:
  struct Aside {
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    bool pending = false;
    unsigned char bytes[16] = {};
  } aside_;
};

template <class Stream>
class IocpJoinedStream final : public JoinedStream {
 public:
  explicit IocpJoinedStream(Stream stream) : stream_(std::move(stream)) {}

  void Spin(std::chrono::microseconds spin) override { spin_ = spin; }

  std::size_t WriteAll(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    return asio::write(stream_, buffers, Pieces{PieceOf(stream_)}, error);
  }
  std::size_t ReadSomeWaiting(asio::mutable_buffer buffer,
                              std::error_code& error) override {
    if (spin_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + spin_;
      do {
        const std::size_t count = ReadSomeNow(buffer, error);
        if (count != 0 || error) return count;
        // The core to a host on the same one, which would answer.
        std::this_thread::yield();
      } while (std::chrono::steady_clock::now() < until);
    }
    return stream_.read_some(buffer, error);
  }
  std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                          std::error_code& error) override {
    std::size_t readable = 0;
    if (!LooksOpen(stream_, readable)) {
      error = asio::error::eof;
      return 0;
    }
    if (readable == 0) return 0;
    // No more than is there, so the call does not wait.
    return stream_.read_some(
        asio::buffer(buffer.data(), std::min(buffer.size(), readable)), error);
  }
  void Interrupt() override { EndCalls(stream_); }
  void Close() override {
    std::error_code ignored;
    stream_.close(ignored);
  }
  bool Peer(PeerIdentity& peer, std::string& error) override {
    return PeerSeenByJoined(stream_, peer, error);
  }

 private:
  Stream stream_;
  std::chrono::microseconds spin_{0};
};

// Instances of the pipe kept waiting for clients, so that clients that
// come together rarely find it busy.
constexpr int kWaitingInstances = 4;

// The pipe's instances, each made on the context that will serve the
// client that connects to it: a handle keeps the completion port that it
// was first given, and ConnectNamedPipe reports through it. The
// listener's own state is shared by those contexts' threads, under a lock.
class PipeListener : public Listener {
 public:
  PipeListener(asio::io_context& io, const Endpoint& endpoint)
      : retry_(io),
        path_("\\\\.\\pipe\\" + endpoint.address),
        mutexName_("Local\\ZKIPC.pipe." + endpoint.address),
        endpoint_(endpoint.text) {}

  ~PipeListener() override {
    for (const auto& pipe : waiting_) {
      std::error_code ignored;
      pipe->close(ignored);
    }
    if (first_ != INVALID_HANDLE_VALUE) CloseHandle(first_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Takes the name and makes the first instance; false with `error` set.
  bool Open(std::string& error) {
    mutex_ = CreateMutexA(security_.get(), FALSE, mutexName_.c_str());
    const DWORD why = GetLastError();
    if (mutex_ == nullptr || why == ERROR_ALREADY_EXISTS) {
      error = ServedElsewhere(endpoint_);
      if (mutex_ == nullptr && why != ERROR_ACCESS_DENIED) {
        error = EndpointError(endpoint_, ErrorText(why));
      }
      return false;
    }
    // Someone else's pipe of that name, live: wine does not enforce
    // FILE_FLAG_FIRST_PIPE_INSTANCE, so look first.
    const HANDLE probe = CreateFileA(
        path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    const DWORD probed = GetLastError();
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    if (probe != INVALID_HANDLE_VALUE || probed == ERROR_PIPE_BUSY) {
      error = ServedElsewhere(endpoint_);
      return false;
    }
    first_ = MakeInstance(true);
    if (first_ == INVALID_HANDLE_VALUE) {
      const DWORD failed = GetLastError();
      error = failed == ERROR_ACCESS_DENIED
                  ? ServedElsewhere(endpoint_)
                  : EndpointError(endpoint_,
                                  "cannot make the pipe: " + ErrorText(failed));
      return false;
    }
    return true;
  }

  void Start(ContextFor contextFor, OnStream onStream) override {
    contextFor_ = std::move(contextFor);
    onStream_ = std::move(onStream);
    const std::lock_guard<std::mutex> lock(stateMutex_);
    for (int i = 0; i < kWaitingInstances; ++i) WaitLocked();
  }

  void Close() override {
    const std::lock_guard<std::mutex> lock(stateMutex_);
    closed_ = true;
    retry_.cancel();
    for (const auto& pipe : waiting_) {
      std::error_code ignored;
      pipe->close(ignored);
    }
  }

 private:
  HANDLE MakeInstance(bool first) {
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                       (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeA(path_.c_str(), mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0,
                            security_.get());
  }

  // A client connected to `pipe` (or it failed); on the pipe's context.
  void Connected(const std::shared_ptr<Handle>& pipe,
                 const std::error_code& failed) {
    {
      const std::lock_guard<std::mutex> lock(stateMutex_);
      waiting_.erase(pipe);
      if (closed_) return;
      WaitLocked();
    }
    if (!failed) {
      onStream_(std::make_unique<PipeHostStream>(std::move(*pipe)));
    }
  }

  // One more instance waiting for a client.
  void WaitLocked() {
    if (closed_) return;
    HANDLE handle = first_;
    first_ = INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) handle = MakeInstance(false);
    if (handle == INVALID_HANDLE_VALUE) {
      // Out of handles or memory for a moment: try again shortly.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](const std::error_code& cancelled) {
        if (cancelled) return;
        const std::lock_guard<std::mutex> lock(stateMutex_);
        WaitLocked();
      });
      return;
    }
    auto pipe = std::make_shared<Handle>(contextFor_(), handle);
    waiting_.insert(pipe);
    asio::windows::overlapped_ptr connected(
        pipe->get_executor(),
        [this, pipe](const std::error_code& failed, std::size_t) {
          Connected(pipe, failed);
        });
    const BOOL done = ConnectNamedPipe(handle, connected.get());
    const DWORD why = GetLastError();
    if (done || why == ERROR_IO_PENDING) {
      connected.release();
    } else if (why == ERROR_PIPE_CONNECTED) {
      // A client came between CreateNamedPipe and ConnectNamedPipe.
      connected.complete(std::error_code(), 0);
    } else {
      connected.complete(
          std::error_code(static_cast<int>(why), std::system_category()), 0);
    }
  }

  std::mutex stateMutex_;
  asio::steady_timer retry_;
  std::string path_;
  std::string mutexName_;
  std::string endpoint_;
  OwnUserOnly security_;
  HANDLE mutex_ = nullptr;
  HANDLE first_ = INVALID_HANDLE_VALUE;
  bool closed_ = false;
  std::set<std::shared_ptr<Handle>> waiting_;
  ContextFor contextFor_;
  OnStream onStream_;
};

class PipeTransport : public Transport {
 public:
  explicit PipeTransport(Endpoint endpoint)
      : endpoint_(std::move(endpoint)),
        path_("\\\\.\\pipe\\" + endpoint_.address) {}

  std::unique_ptr<Listener> Listen(asio::io_context& io,
                                   std::string& error) override {
    auto listener = std::make_unique<PipeListener>(io, endpoint_);
    if (!listener->Open(error)) return nullptr;
    return listener;
  }

  Connection Connect(asio::io_context& io,
                     Clock::time_point deadline) override {
    Connection connection;
    for (;;) {
      const HANDLE handle =
          CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                          SECURITY_IDENTIFICATION,
                      nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        connection.stream =
            std::make_unique<IocpJoinedStream<Handle>>(Handle(io, handle));
        return connection;
      }
      const DWORD why = GetLastError();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (why != ERROR_PIPE_BUSY) {
        connection.status = Status::HostGone;
        connection.error = EndpointError(
            endpoint_.text, "no host serves it (" + ErrorText(why) + ")");
        return connection;
      }
      if (left.count() <= 0) {
        connection.status = Status::TimedOut;
        connection.error = EndpointError(
            endpoint_.text, "the host did not accept the connection in time");
        return connection;
      }
      // Every instance is taken: wait for one, then try again.
      WaitNamedPipeA(path_.c_str(), static_cast<DWORD>(left.count()));
    }
  }

  std::string Served() const override { return endpoint_.text; }

  bool SameUser(const PeerIdentity& peer) const override {
    return !OwnUser().empty() && peer.user == OwnUser();
  }

 private:
  Endpoint endpoint_;
  std::string path_;
};

}  // namespace

std::unique_ptr<HostStream> MakeHostSocketStream(Tcp::socket socket) {
  // Each frame is written whole; waiting to coalesce only adds latency.
  std::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  return std::make_unique<TcpHostStream>(std::move(socket));
}

std::unique_ptr<JoinedStream> MakeJoinedSocketStream(Tcp::socket socket) {
  std::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  return std::make_unique<IocpJoinedStream<Tcp::socket>>(std::move(socket));
}

void PrepareTcpListener(asio::ip::tcp::acceptor& acceptor,
                        std::error_code& error) {
  // Without it another process may bind the port that the host listens on.
  using ExclusiveAddress =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddress(true), error);
}

// Windows sets no limit on a process's handles that a host would meet
// before its memory.
std::size_t OpenFileLimit() { return std::numeric_limits<std::size_t>::max(); }

// One case per scheme this build serves (ParseEndpoint refuses the rest).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint) {
  switch (endpoint.scheme) {
    case Scheme::Pipe:
      return std::make_unique<PipeTransport>(endpoint);
    case Scheme::Tcp:
      return MakeTcpTransport(endpoint);
    default:
      return nullptr;
  }
}

}  // namespace ZKIPC::Net
