// tcp:HOST:PORT@FILE, a loopback TCP connection, on either platform.
//
// Loopback TCP is open to every user of the machine, and the system does
// not say who is at the other end, so the endpoint file's secret decides
// (EndpointFile.h). The host takes it from the system's random source when it
// starts, writes it with the endpoint it actually serves to FILE (for this
// user alone), holds FILE.lock while it serves and removes both at Leave.
// A joining process reads FILE again for each connection, so that a host
// that came back on another port and with a new secret is found.
//
// The secret never goes on the wire. In the introduction (Frames.h) each
// side proves that it holds it by an HMAC-SHA-256, under the secret, of
// both hellos (with their fresh nonces) and its own role: the host first,
// in its hello, and a joining process sends nothing more to a host whose
// proof does not hold; then the joining side, in its proof frame, and the
// host admits it only if that holds. A proof is good for one connection
// only, so replaying the bytes of a recorded one gets nothing delivered.
// Before all that, the joining side's hello holds an HMAC of that hello
// alone, so that the host refuses a connection without the secret at once
// and never lets one take the place of a peer that holds it; it admits
// nothing, and a recording of it is worth nothing to a host of another
// run, whose secret is new.
#include <memory>
#include <string>
#include <utility>

#include "Crypto.h"
#include "EndpointFile.h"
#include "PrivateFile.h"
#include "Transport.h"

namespace ZKIPC::Net {

namespace {

using Tcp = asio::ip::tcp;
using Socket = Tcp::socket;

// The proofs of both sides, from the secret of one endpoint file.
class SecretProof final : public Proof {
 public:
  explicit SecretProof(const Secret& secret) : secret_(secret) {}

  bool Make(const Wire::Transcript& transcript, Role role,
            std::vector<unsigned char>& proof,
            std::string& error) const override {
    const std::vector<unsigned char> bytes =
        transcript.Bytes(role == Role::Host   ? "host"
                         : role == Role::Join ? "joining side"
                                              : "joining side's hello");
    Mac mac;
    if (!HmacSha256(secret_.data(), secret_.size(), bytes.data(), bytes.size(),
                    mac, error)) {
      return false;
    }
    proof.assign(mac.begin(), mac.end());
    return true;
  }

  bool Holds(const Wire::Transcript& transcript, Role role,
             const unsigned char* proof, std::size_t length) const override {
    // One of another length never holds: no MAC is made for it.
    if (length != kMacSize) return false;
    std::vector<unsigned char> expected;
    std::string ignored;
    return Make(transcript, role, expected, ignored) &&
           SameSecret(proof, length, expected.data(), expected.size());
  }

 private:
  Secret secret_;
};

class TcpListener : public SocketListener<Tcp> {
 public:
  TcpListener(asio::io_context& io, std::unique_ptr<FileLock> lock,
              std::string file, Tcp protocol)
      : SocketListener(io, protocol, AcceptPrivately, MakeHostSocketStream),
        lock_(std::move(lock)),
        file_(std::move(file)) {}

  // The endpoint file goes before its lock.
  ~TcpListener() override {
    StopAccepting();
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
    if (!failed) PrepareTcpListener(acceptor, failed);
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
    LockRefusal refused;
    std::unique_ptr<FileLock> lock = LockFile(endpoint_.file, refused);
    if (lock == nullptr) {
      error =
          EndpointRefusal(endpoint_.text, refused.heldElsewhere, refused.what);
      return nullptr;
    }
    EndpointFile file;
    std::string why;
    if (!RandomBytes(file.secret.data(), kSecretSize, why)) {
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
    proof_ = std::make_unique<SecretProof>(file.secret);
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
    Connection connection =
        ConnectBefore(io, AddressOf(target), deadline, endpoint_.text,
                      MakeJoinedSocketStream);
    connection.identifiesPeer = false;
    connection.proof = std::make_shared<SecretProof>(file.secret);
    return connection;
  }

  bool SameUser(const PeerIdentity&) const override { return false; }

  // Anyone may try: the proof decides. The address stands for the peer.
  bool PeerMayIntroduce(HostStream& stream, PeerIdentity& peer) const override {
    std::string ignored;
    if (!stream.Peer(peer, ignored)) peer = PeerIdentity{};
    return true;
  }

  const Proof& HostProof() const override { return *proof_; }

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
  std::unique_ptr<SecretProof> proof_;
};

}  // namespace

bool TcpPeer(const Tcp::socket& socket, PeerIdentity& peer,
             std::string& error) {
  std::error_code failed;
  const Tcp::endpoint remote = socket.remote_endpoint(failed);
  if (failed) {
    error = "the peer's address: " + failed.message();
    return false;
  }
  const std::string address = remote.address().to_string();
  peer.processId = 0;
  peer.userId = 0;
  peer.user = (remote.address().is_v6() ? "[" + address + "]" : address) + ":" +
              std::to_string(remote.port());
  return true;
}

std::unique_ptr<Transport> MakeTcpTransport(const Endpoint& endpoint) {
  return std::make_unique<TcpTransport>(endpoint);
}

}  // namespace ZKIPC::Net
