// tcp:HOST:PORT@FILE, a loopback TCP connection, on either platform.
//
// Loopback TCP is open to every user of the machine, and the system does
// not say who is at the other end, so the endpoint file's secrets decide
// (Secret.h): a joining process presents the join secret in its hello, and
// the host answers only a peer that did, with the host secret in its own
// hello; a joining process sends nothing to a host that did not prove
// itself. The host takes its secrets from the system's random source when
// it starts, writes them with the endpoint it actually serves to FILE (for
// this user alone), holds FILE.lock while it serves and removes both at
// Leave. A joining process reads FILE again for each connection, so that a
// host that came back on another port and with new secrets is found.
#include <memory>
#include <string>
#include <utility>

#include "PrivateFile.h"
#include "Secret.h"
#include "Transport.h"

namespace ZKIPC::Net {

namespace {

using Tcp = asio::ip::tcp;
using Socket = Tcp::socket;

#if defined(_WIN32)
// Without it another process may bind the port that the host listens on.
using ExclusiveAddress =
    asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#endif

void NoDelay(Socket& socket) {
  // Each frame is written whole; waiting to coalesce only adds latency.
  std::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
}

class TcpChannel final : public StreamChannel<Socket> {
 public:
  explicit TcpChannel(Socket socket) : StreamChannel(std::move(socket)) {
    NoDelay(stream_);
  }

  void Block() override {
    std::error_code ignored;
    stream_.non_blocking(false, ignored);
    // Reads and writes go straight to the system, which waits.
    stream_.native_non_blocking(false, ignored);
  }

  // Ends blocked reads and writes; the socket stays open until Close, so
  // that no other handle can take its number meanwhile.
  void Interrupt() override {
    std::error_code ignored;
    stream_.shutdown(Socket::shutdown_both, ignored);
#if defined(_WIN32)
    // A blocked call of another thread ends only when its I/O is
    // cancelled (seen under wine).
    CancelIoEx(reinterpret_cast<HANDLE>(
                   static_cast<std::uintptr_t>(stream_.native_handle())),
               nullptr);
#endif
  }

  // The system does not say which process or user is at the other end of
  // a TCP connection: the peer's address stands for it.
  bool Peer(PeerIdentity& peer, std::string& error) override {
    std::error_code failed;
    const Tcp::endpoint remote = stream_.remote_endpoint(failed);
    if (failed) {
      error = "the peer's address: " + failed.message();
      return false;
    }
    const std::string address = remote.address().to_string();
    peer.processId = 0;
    peer.userId = 0;
    peer.user = (remote.address().is_v6() ? "[" + address + "]" : address) +
                ":" + std::to_string(remote.port());
    return true;
  }
};

class TcpListener : public SocketListener<Tcp, TcpChannel> {
 public:
  TcpListener(asio::io_context& io, std::unique_ptr<FileLock> lock,
              std::string file, Tcp protocol)
      : SocketListener(io, protocol),
        lock_(std::move(lock)),
        file_(std::move(file)) {}

  // The endpoint file goes before its lock.
  ~TcpListener() override {
    std::error_code ignored;
    acceptor().close(ignored);
    if (written_) RemoveFile(file_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens at `address`; the port that it got, or 0 with `error` set.
  std::uint16_t Bind(const Tcp::endpoint& address, std::string& error) {
    Tcp::acceptor& acceptor = this->acceptor();
    std::error_code failed;
    OpenPrivate(acceptor, protocol(), failed);
    if (!failed) acceptor.native_non_blocking(true, failed);
#if defined(_WIN32)
    if (!failed) acceptor.set_option(ExclusiveAddress(true), failed);
#else
    // Lets a host that comes back take its port while connections of the
    // last one linger; Linux never lets two listen on it at once.
    if (!failed) {
      acceptor.set_option(Tcp::acceptor::reuse_address(true), failed);
    }
#endif
    if (!failed) acceptor.bind(address, failed);
    if (!failed) {
      acceptor.listen(asio::socket_base::max_listen_connections, failed);
    }
    Tcp::endpoint bound;
    if (!failed) bound = acceptor.local_endpoint(failed);
    if (failed) {
      error = failed == asio::error::address_in_use
                  ? "the port is taken"
                  : "cannot listen: " + failed.message();
      return 0;
    }
    return bound.port();
  }

  bool WriteFile(const std::string& content, std::string& error) {
    written_ = WritePrivateFile(file_, content, error);
    return written_;
  }

 private:
  std::unique_ptr<FileLock> lock_;
  std::string file_;
  bool written_ = false;
};

// The address of a parsed tcp: endpoint, whose text ParseEndpoint checked.
Tcp::endpoint AddressOf(const Endpoint& endpoint) {
  std::error_code ignored;
  return Tcp::endpoint(asio::ip::make_address(endpoint.address, ignored),
                       endpoint.port);
}

std::vector<unsigned char> Bytes(const Secret& secret) {
  return std::vector<unsigned char>(secret.begin(), secret.end());
}

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  std::unique_ptr<Listener> Listen(asio::io_context& io,
                                   std::string& error) override {
    if (endpoint_.fromFile) {
      error = EndpointError(endpoint_.text,
                            "a host needs an address: tcp:HOST:PORT@FILE");
      return nullptr;
    }
    std::unique_ptr<FileLock> lock =
        LockFile(endpoint_.file, endpoint_.text, error);
    if (lock == nullptr) return nullptr;
    EndpointFile file;
    std::string why;
    if (!RandomBytes(file.joinSecret.data(), kSecretSize, why) ||
        !RandomBytes(file.hostSecret.data(), kSecretSize, why)) {
      error = EndpointError(endpoint_.text, why);
      return nullptr;
    }
    const Tcp::endpoint address = AddressOf(endpoint_);
    auto listener = std::make_unique<TcpListener>(
        io, std::move(lock), endpoint_.file, address.protocol());
    const std::uint16_t port = listener->Bind(address, why);
    if (port == 0) {
      error = EndpointError(endpoint_.text, why);
      return nullptr;
    }
    served_ = TcpEndpointText(endpoint_.address, port, endpoint_.file);
    file.endpoint = served_.substr(0, served_.find('@'));
    if (!listener->WriteFile(FormatEndpointFile(file), why)) {
      error = EndpointError(endpoint_.text, why);
      return nullptr;
    }
    secrets_ = file;
    return listener;
  }

  Connection Connect(asio::io_context& io,
                     Clock::time_point deadline) override {
    Endpoint target;
    EndpointFile file;
    std::string error;
    if (!Target(target, file, error)) {
      Connection connection;
      connection.status = Status::HostGone;
      connection.error = error;
      return connection;
    }
    Connection connection = ConnectBefore<TcpChannel>(io, AddressOf(target),
                                                      deadline, endpoint_.text);
    connection.identifiesPeer = false;
    connection.helloToken = Bytes(file.joinSecret);
    connection.hostToken = Bytes(file.hostSecret);
    return connection;
  }

  bool SameUser(const PeerIdentity&) const override { return false; }

  Admission Admit(Channel& channel, const unsigned char* token,
                  std::size_t tokenLength, PeerIdentity& peer) const override {
    const Secret& secret = secrets_.joinSecret;
    if (!SameSecret(token, tokenLength, secret.data(), secret.size())) {
      return Admission::WrongSecret;
    }
    std::string ignored;
    if (!channel.Peer(peer, ignored)) peer = PeerIdentity{};
    return Admission::Admitted;
  }

  std::vector<unsigned char> HostToken() const override {
    return Bytes(secrets_.hostSecret);
  }

  std::string Served() const override { return served_; }

 private:
  // Where to connect, and the secrets, from the endpoint file; false with
  // `error` set when there is no usable file (no host, as far as this
  // process can tell).
  bool Target(Endpoint& target, EndpointFile& file, std::string& error) const {
    std::string text;
    std::string why;
    if (!ReadPrivateFile(endpoint_.file, kMaxEndpointFileSize, text, why)) {
      error = EndpointError(endpoint_.text, "no host serves it (" + why + ")");
      return false;
    }
    if (!ParseEndpointFile(text, file, why)) {
      error = EndpointError(endpoint_.text,
                            "no host serves it (" + endpoint_.file +
                                " is not an endpoint file: " + why + ")");
      return false;
    }
    // The file's endpoint must be one that may be joined: a changed file
    // never sends the secret off this machine.
    const std::string named = file.endpoint + "@" + endpoint_.file;
    if (!ParseEndpoint(named.c_str(), target, why) ||
        target.scheme != Scheme::Tcp || target.fromFile || target.port == 0) {
      error =
          EndpointError(endpoint_.text, "no host serves it (" + endpoint_.file +
                                            " names no endpoint to join)");
      return false;
    }
    // PORT 0 stands for the port that the file names, so that a host and
    // those who join it can be given the same endpoint.
    if (!endpoint_.fromFile &&
        (target.address != endpoint_.address ||
         (endpoint_.port != 0 && target.port != endpoint_.port))) {
      error =
          EndpointError(endpoint_.text, "no host serves it (" + endpoint_.file +
                                            " names " + file.endpoint + ")");
      return false;
    }
    return true;
  }

  Endpoint endpoint_;
  // Host: set by Listen, before any connection comes.
  std::string served_;
  EndpointFile secrets_;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(const Endpoint& endpoint) {
  return std::make_unique<TcpTransport>(endpoint);
}

}  // namespace ZKIPC::Net
