// The transports under an exchange between processes, on Asio: the byte
// stream of one connection, asynchronous at the host (HostStream) and
// blocking at the joining side (JoinedStream), what accepts connections at
// an endpoint (Listener), how the two sides of an introduction prove
// themselves (Proof), and per endpoint scheme the Transport that makes
// them. Each platform supplies the schemes it serves and its streams
// (Transport_linux.cpp, Transport_win32.cpp); the host and the joined side
// see only these interfaces. Internal: no Asio type leaves the library.
#ifndef ZKUTIL_SRC_TRANSPORT_H_
#define ZKUTIL_SRC_TRANSPORT_H_

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Endpoint.h"
#include "Frames.h"
#include "PrivateSocket.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

using Clock = std::chrono::steady_clock;

// Who is at the other end of a connection, as the system tells it.
struct PeerIdentity {
  std::uint32_t processId = 0;
  std::uint32_t userId = 0;  // Linux uid; 0 on Windows
  std::string user;          // the uid in decimal, the user's SID, or the
                             // peer's address where the system names none
};

// The host's side of a connection: an asynchronous byte stream, used on
// the event loop of the context it belongs to, with one read and one write
// pending at most. Listeners hand these out.
class HostStream {
 public:
  using Handler = std::function<void(const std::error_code&, std::size_t)>;
  HostStream() = default;
  virtual ~HostStream() = default;
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // The executor of the context that the stream belongs to.
  virtual asio::any_io_executor executor() = 0;

  // Reads what arrives (at least one byte, at most the buffer's size)
  // through the event loop: at once if the bytes are there (as far as the
  // event loop can tell without a system call), else once they come.
  virtual void ReadSome(asio::mutable_buffer buffer, Handler handler) = 0;
  // The bytes that the frame being read still needs (0 between frames),
  // before each ReadSome, so that a transport whose system can wait for
  // that many wakes once for them.
  virtual void Expect(std::size_t bytes) = 0;
  // How long a read on a quiet connection reads without waiting, again and
  // again, before it waits (0: it waits at once); set before the first
  // read. A transport that cannot spin ignores it.
  virtual void Spin(std::chrono::microseconds spin) = 0;
  // Writes what goes of `first`, then `second`, without waiting, in as few
  // system calls as the system takes; how much that was (0 with `error`
  // set when the connection failed). A transport that cannot write
  // without waiting (a pipe) writes nothing, and Write takes it all.
  virtual std::size_t WriteNow(asio::const_buffer first,
                               asio::const_buffer second,
                               std::error_code& error) = 0;
  // Writes all of `bytes` (a few) at once, or nothing, without the event
  // loop: from its own loop, or from another thread while the loop is held
  // and touches the stream nowhere else (HeldLoop.h). False when they did
  // not go, with `error` set when the connection failed.
  virtual bool WriteAside(asio::const_buffer bytes, std::error_code& error) = 0;
  // Writes all of `first`, then all of `second`, through the event loop.
  virtual void Write(asio::const_buffer first, asio::const_buffer second,
                     Handler handler) = 0;

  // Ends the connection; a pending operation completes with an error.
  virtual void Close() = 0;
  // Who is at the other end. False, with `error` set, when the system
  // cannot tell.
  virtual bool Peer(PeerIdentity& peer, std::string& error) = 0;
};

// The joining side's end of a connection: a byte stream of the system's
// blocking calls, with one read and one write in progress at most (a
// monitor's beats go while its reader waits). Transport::Connect makes
// these.
class JoinedStream {
 public:
  JoinedStream() = default;
  virtual ~JoinedStream() = default;
  JoinedStream(const JoinedStream&) = delete;
  JoinedStream& operator=(const JoinedStream&) = delete;

  // How long a read reads without waiting, again and again, before it
  // waits (0: it waits at once); set before the first read.
  virtual void Spin(std::chrono::microseconds spin) = 0;
  // Writes all of `first`, then `second`, waiting as long as it takes;
  // how much went.
  virtual std::size_t WriteAll(asio::const_buffer first,
                               asio::const_buffer second,
                               std::error_code& error) = 0;
  // Waits until bytes have arrived and reads them, at least one.
  virtual std::size_t ReadSomeWaiting(asio::mutable_buffer buffer,
                                      std::error_code& error) = 0;
  // Reads what has arrived without waiting: 0 when nothing has, with
  // `error` set when the connection ended or broke.
  virtual std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                                  std::error_code& error) = 0;

  // Ends the blocking calls in progress with an error, and the connection
  // with them; callable from any thread (the watchdog's).
  virtual void Interrupt() = 0;
  // Ends the connection.
  virtual void Close() = 0;
  // Who is at the other end. False, with `error` set, when the system
  // cannot tell.
  virtual bool Peer(PeerIdentity& peer, std::string& error) = 0;
};

// Asio's write operations hand at most 64 KiB to each system call unless
// told otherwise: with this a frame goes in as few calls as the system
// takes.
struct AllAtOnce {
  std::size_t operator()(const std::error_code& error, std::size_t) const {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// The host's and the joining side's streams of a connected TCP socket,
// this platform's.
std::unique_ptr<HostStream> MakeHostSocketStream(asio::ip::tcp::socket socket);
std::unique_ptr<JoinedStream> MakeJoinedSocketStream(
    asio::ip::tcp::socket socket);
// Who is at the other end of a TCP socket: its address, which stands for
// the peer as the system names no process or user (Transport_tcp.cpp).
bool TcpPeer(const asio::ip::tcp::socket& socket, PeerIdentity& peer,
             std::string& error);
// Sets what this platform needs on a TCP listening socket before it binds.
void PrepareTcpListener(asio::ip::tcp::acceptor& acceptor,
                        std::error_code& error);
// How many files this process may have open at once.
std::size_t OpenFileLimit();

// Accepts connections at an endpoint while it lives.
class Listener {
 public:
  using OnStream = std::function<void(std::unique_ptr<HostStream>)>;
  Listener() = default;
  // Removes what the endpoint left behind (the socket file): run it once
  // the I/O threads are gone.
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Hands each accepted connection to `onStream` until Close: the
  // connection belongs to the context that `contextFor` gives for it, and
  // `onStream` runs there.
  virtual void Start(ContextFor contextFor, OnStream onStream) = 0;
  // Stops accepting; callable from any thread.
  virtual void Close() = 0;
};

// A Listener of stream sockets of `Protocol` at an acceptor that the
// transport opens and binds (acceptor(), with OpenPrivate): `accept` (an
// AcceptPrivately) takes the connections, and `makeStream` makes each a
// host's stream.
template <class Protocol>
class SocketListener : public Listener {
 public:
  using Acceptor = asio::basic_socket_acceptor<Protocol>;
  using Socket = asio::basic_stream_socket<Protocol>;
  using Accept = std::unique_ptr<Accepting> (*)(Acceptor&, const Protocol&,
                                                ContextFor,
                                                OnAccepted<Protocol>);
  using MakeStream = std::unique_ptr<HostStream> (*)(Socket);

  SocketListener(asio::io_context& io, Protocol protocol, Accept accept,
                 MakeStream makeStream)
      : acceptor_(io),
        protocol_(protocol),
        accept_(accept),
        makeStream_(makeStream) {}
  ~SocketListener() override { StopAccepting(); }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  void Start(ContextFor contextFor, OnStream onStream) override {
    accepting_ =
        accept_(acceptor_, protocol_, std::move(contextFor),
                [this, onStream = std::move(onStream)](Socket&& socket) {
                  onStream(makeStream_(std::move(socket)));
                });
  }

  void Close() override {
    if (accepting_ != nullptr) accepting_->Close();
  }

 protected:
  Acceptor& acceptor() { return acceptor_; }
  const Protocol& protocol() const { return protocol_; }
  // Ends the accepting, then the socket: a derived listener's destructor
  // does it first, before it removes what the endpoint left behind.
  void StopAccepting() {
    accepting_.reset();
    std::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  Acceptor acceptor_;
  Protocol protocol_;
  Accept accept_;
  MakeStream makeStream_;
  std::unique_ptr<Accepting> accepting_;
};

// The proofs of an introduction: the host's and the joining side's over
// both hellos, and the joining side's in its own hello, over that hello
// alone (Frames.h), which only sets the order in which the host closes
// introductions that have not ended.
enum class Role { Host, Join, JoinHello };

// How the two sides of an introduction prove themselves beyond what the
// system tells of them (Frames.h).
class Proof {
 public:
  Proof() = default;
  virtual ~Proof() = default;
  Proof(const Proof&) = delete;
  Proof& operator=(const Proof&) = delete;

  // The proof of the side `role` for `transcript`, into `proof`; false
  // with `error` set when the system cannot make it.
  virtual bool Make(const Wire::Transcript& transcript, Role role,
                    std::vector<unsigned char>& proof,
                    std::string& error) const = 0;
  // Whether the `length` bytes at `proof` prove the side `role` for
  // `transcript`.
  virtual bool Holds(const Wire::Transcript& transcript, Role role,
                     const unsigned char* proof, std::size_t length) const = 0;
};

// Where the system names the peer's user (local transports), nothing more
// is proven: the proof is empty, and only an empty one holds.
const Proof& NoProof();

// How a connection attempt went.
struct Connection {
  std::unique_ptr<JoinedStream> stream;
  Status status = Status::Ok;  // HostGone or TimedOut when no stream
  std::string error;
  // Whether the system tells who the host is (JoinedStream::Peer): then
  // the joining side checks its user.
  bool identifiesPeer = true;
  // How the two sides prove themselves on this connection.
  std::shared_ptr<const Proof> proof;
};

// Connects a stream socket to `address` before `deadline`, running `io`
// (which the caller owns and no other thread runs) as long as that takes;
// the connection's stream comes from `makeStream`. `endpoint` names it in
// the messages.
template <class Address, class MakeStream>
Connection ConnectBefore(asio::io_context& io, const Address& address,
                         Clock::time_point deadline,
                         const std::string& endpoint, MakeStream makeStream) {
  using Protocol = typename Address::protocol_type;
  Connection connection;
  asio::basic_stream_socket<Protocol> socket(io);
  std::error_code result;
  OpenPrivate(socket, address.protocol(), result);
  if (result) {
    connection.status = Status::HostGone;
    connection.error =
        EndpointError(endpoint, "cannot make a socket: " + result.message());
    return connection;
  }
  bool done = false;
  socket.async_connect(address, [&](const std::error_code& failed) {
    result = failed;
    done = true;
  });
  io.restart();
  io.run_until(deadline);
  if (!done) {
    std::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    connection.status = Status::TimedOut;
    connection.error = EndpointError(
        endpoint, "the host did not accept the connection in time");
  } else if (result) {
    connection.status = Status::HostGone;
    connection.error =
        EndpointError(endpoint, "no host serves it (" + result.message() + ")");
  } else {
    connection.stream = makeStream(std::move(socket));
  }
  return connection;
}

// Listeners and connections of one endpoint.
class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Takes the endpoint for this process; the listener and the connections
  // it accepts belong to `io`. Null, with `error` set, when it is served by
  // another process or cannot be made.
  virtual std::unique_ptr<Listener> Listen(asio::io_context& io,
                                           std::string& error) = 0;
  // Connects before `deadline`, running `io` (which the caller owns and no
  // other thread runs) as long as that takes; the stream blocks.
  virtual Connection Connect(asio::io_context& io,
                             Clock::time_point deadline) = 0;
  // Whether `peer` runs as this process's user.
  virtual bool SameUser(const PeerIdentity& peer) const = 0;

  // Host: who the peer at `stream` is, and whether it may go on with its
  // introduction. By default: the peer the system names, if it runs as
  // this process's user.
  virtual bool PeerMayIntroduce(HostStream& stream, PeerIdentity& peer) const {
    std::string ignored;
    return stream.Peer(peer, ignored) && SameUser(peer);
  }
  // Host: how it proves itself and checks its peers, once Listen
  // succeeded.
  virtual const Proof& HostProof() const { return NoProof(); }
  // Host: the endpoint served, once Listen succeeded; a joining process
  // can use it as it stands.
  virtual std::string Served() const = 0;
};

// tcp: on either platform (Transport_tcp.cpp).
std::unique_ptr<Transport> MakeTcpTransport(const Endpoint& endpoint);

// The transport of `endpoint`, which ParseEndpoint accepted for this build.
// A new scheme is a Scheme value, a line of ParseEndpoint's table, a
// Transport and a case here; the frames and the host and joined sides
// stay as they are.
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_TRANSPORT_H_
