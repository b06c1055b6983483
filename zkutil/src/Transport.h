// The transports under an exchange between processes, on Asio: a byte
// stream to one peer (Channel), what accepts them at an endpoint
// (Listener), and per endpoint scheme the Transport that makes both. Each
// platform supplies the schemes it serves (Transport_linux.cpp,
// Transport_win32.cpp); the host and the joined side see only these
// interfaces. Internal: no Asio type leaves the library.
#ifndef ZKUTIL_SRC_TRANSPORT_H_
#define ZKUTIL_SRC_TRANSPORT_H_

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Endpoint.h"
#include "PrivateSocket.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

using Clock = std::chrono::steady_clock;

// Who is at the other end of a connection, as the system tells it.
struct PeerIdentity {
  std::uint32_t processId = 0;
  std::uint32_t userId = 0;  // Linux uid; 0 on Windows
  std::string user;          // the uid in decimal, or the user's SID
};

// A connected byte stream. Its operations complete on its executor, one
// read and one write at a time; call it only from there (or before any
// operation started).
class Channel {
 public:
  using Handler = std::function<void(const std::error_code&, std::size_t)>;
  Channel() = default;
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual asio::any_io_executor executor() = 0;
  // Reads what has arrived, at most `buffer.size()` bytes, at least one.
  virtual void ReadSome(asio::mutable_buffer buffer, Handler handler) = 0;
  // Writes all of `first`, then all of `second`.
  virtual void Write(asio::const_buffer first, asio::const_buffer second,
                     Handler handler) = 0;
  // Writes as much of `first`, then `second`, as goes without waiting, and
  // returns how much that was; 0 with `error` set when the connection
  // failed. A transport that cannot write without waiting writes nothing.
  virtual std::size_t WriteNow(asio::const_buffer first,
                               asio::const_buffer second,
                               std::error_code& error) = 0;
  // Ends the connection; pending operations complete with an error.
  virtual void Close() = 0;

  // Blocking use, by one thread at a time, once no asynchronous operation
  // is pending: Block switches the channel to it; then the calls below
  // wait as long as it takes, until Interrupt, callable from any thread,
  // ends them (and the connection) with an error.
  virtual void Block() = 0;
  // Writes all of `first`, then `second`; returns how much went.
  virtual std::size_t WriteAll(asio::const_buffer first,
                               asio::const_buffer second,
                               std::error_code& error) = 0;
  // Reads what has arrived, at least one byte.
  virtual std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                                  std::error_code& error) = 0;
  virtual void Interrupt() = 0;
  // Who is at the other end. False, with `error` set, when the system
  // cannot tell.
  virtual bool Peer(PeerIdentity& peer, std::string& error) = 0;
};

// The operations of a Channel over an Asio stream (a socket or a stream
// handle); each platform's channel adds who the peer is.
template <class Stream>
class StreamChannel : public Channel {
 public:
  explicit StreamChannel(Stream stream) : stream_(std::move(stream)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void Write(asio::const_buffer first, asio::const_buffer second,
             Handler handler) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    asio::async_write(stream_, buffers, std::move(handler));
  }
  std::size_t WriteNow(asio::const_buffer, asio::const_buffer,
                       std::error_code&) override {
    return 0;
  }
  void Close() override {
    std::error_code ignored;
    stream_.close(ignored);
  }
  std::size_t WriteAll(asio::const_buffer first, asio::const_buffer second,
                       std::error_code& error) override {
    const std::array<asio::const_buffer, 2> buffers{first, second};
    return asio::write(stream_, buffers, error);
  }
  std::size_t ReadSomeNow(asio::mutable_buffer buffer,
                          std::error_code& error) override {
    return stream_.read_some(buffer, error);
  }

 protected:
  Stream stream_;
};

// Writes what goes of `first` and `second` without waiting. True when that
// was all of it, or the connection failed (`error` set); false when the
// rest, left in `first` and `second`, needs Write.
inline bool WriteAtOnce(Channel& channel, asio::const_buffer& first,
                        asio::const_buffer& second, std::error_code& error) {
  std::size_t written = channel.WriteNow(first, second, error);
  if (error) return true;
  const std::size_t fromFirst = std::min(written, first.size());
  first += fromFirst;
  second += written - fromFirst;
  return first.size() == 0 && second.size() == 0;
}

// Accepts connections at an endpoint while it lives.
class Listener {
 public:
  using OnChannel = std::function<void(std::unique_ptr<Channel>)>;
  Listener() = default;
  // Removes what the endpoint left behind (the socket file): run it once
  // the I/O threads are gone.
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Hands each accepted connection to `onChannel`, from the thread that
  // runs the listener's context, until Close. Where the transport lets it,
  // the connection's I/O object belongs to `connections`, a context that
  // no thread runs: a connection used with blocking calls then wakes no
  // one else's event loop.
  virtual void Start(asio::io_context& connections, OnChannel onChannel) = 0;
  // Stops accepting; callable from any thread.
  virtual void Close() = 0;
};

// A Listener of stream sockets of `Protocol` at an acceptor that the
// transport opens and binds (acceptor(), with OpenPrivate): each accepted
// socket becomes a `ChannelType`.
template <class Protocol, class ChannelType>
class SocketListener : public Listener {
 public:
  explicit SocketListener(asio::io_context& io, Protocol protocol)
      : acceptor_(io), retry_(io), protocol_(protocol) {}
  ~SocketListener() override {
    std::error_code ignored;
    acceptor_.close(ignored);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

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

 protected:
  asio::basic_socket_acceptor<Protocol>& acceptor() { return acceptor_; }
  const Protocol& protocol() const { return protocol_; }

 private:
  void Accept() {
    AcceptPrivate(
        acceptor_, *connections_, protocol_,
        [this](const std::error_code& failed,
               asio::basic_stream_socket<Protocol>&& socket) {
          if (closed_ || failed == asio::error::operation_aborted) return;
          if (!failed) {
            onChannel_(std::make_unique<ChannelType>(std::move(socket)));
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

  asio::basic_socket_acceptor<Protocol> acceptor_;
  asio::steady_timer retry_;
  Protocol protocol_;
  bool closed_ = false;
  asio::io_context* connections_ = nullptr;
  OnChannel onChannel_;
};

// How a connection attempt went.
struct Connection {
  std::unique_ptr<Channel> channel;
  Status status = Status::Ok;  // HostGone or TimedOut when no channel
  std::string error;
  // Whether the system tells who the host is (Channel::Peer): then the
  // joining side checks its user. Otherwise the host proves itself with
  // `hostToken` in its hello.
  bool identifiesPeer = true;
  // What the joining side presents in its hello, and what the host must
  // answer with in its own (both empty: nothing).
  std::vector<unsigned char> helloToken;
  std::vector<unsigned char> hostToken;
};

// Connects a stream socket to `address` before `deadline`, running `io`
// (which the caller owns and no other thread runs) as long as that takes;
// the connection's channel is a `ChannelType`. `endpoint` names it in the
// messages.
template <class ChannelType, class Address>
Connection ConnectBefore(asio::io_context& io, const Address& address,
                         Clock::time_point deadline,
                         const std::string& endpoint) {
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
    connection.channel = std::make_unique<ChannelType>(std::move(socket));
  }
  return connection;
}

// Whether a host admits a peer that introduced itself.
enum class Admission { Admitted, OtherUser, WrongSecret };

// Listeners and connections of one endpoint.
class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Takes the endpoint for this process; the listener runs on `io`. Null,
  // with `error` set, when it is served by another process or cannot be
  // made.
  virtual std::unique_ptr<Listener> Listen(asio::io_context& io,
                                           std::string& error) = 0;
  // Connects before `deadline`, running `io` (which the caller owns and no
  // other thread runs) as long as that takes.
  virtual Connection Connect(asio::io_context& io,
                             Clock::time_point deadline) = 0;
  // Whether `peer` runs as this process's user.
  virtual bool SameUser(const PeerIdentity& peer) const = 0;

  // Host: whether the peer at `channel`, whose hello carried `token`, may
  // join, with who it is in `peer`. By default: the peer the system names,
  // if it runs as this process's user.
  virtual Admission Admit(Channel& channel, const unsigned char* token,
                          std::size_t tokenLength, PeerIdentity& peer) const {
    (void)token;
    (void)tokenLength;
    std::string ignored;
    return channel.Peer(peer, ignored) && SameUser(peer) ? Admission::Admitted
                                                         : Admission::OtherUser;
  }
  // Host: the token of its hello, once Listen succeeded.
  virtual std::vector<unsigned char> HostToken() const { return {}; }
  // Host: the endpoint served, once Listen succeeded; a joining process
  // can use it as it stands.
  virtual std::string Served() const = 0;
};

// tcp: on either platform (Transport_tcp.cpp).
std::unique_ptr<Transport> MakeTcpTransport(const Endpoint& endpoint);

// The transport of `endpoint`, which ParseEndpoint accepted for this build.
// A new scheme is a Scheme value, a line of ParseEndpoint's table, a
// Transport and a case here; the frames and the host and joined sides
// stay as they are (a hello's token reaches the host with the frame).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_TRANSPORT_H_
