// The floor: the same bytes ping-ponged over a plain AF_UNIX or loopback
// TCP (TCP_NODELAY) stream socket with blocking reads and writes and no
// framing; the serving process serves each connection on a thread of its
// own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Peers.h"

namespace QORV::Bench {

// The kernel may take only part of a buffer, so each pass advances `p` and shrinks `size` by what
// went out: of 100 bytes, a write of 60 leaves 40 for the next pass. A size of 0 succeeds without
// a system call.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size != 0) {
    const ssize_t n = ::read(fd, p, size);
    // A read of 0 means the other end closed, so a message cut short counts as failed.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Turns off Nagle's algorithm, which could hold back a small segment while earlier data is
// unacknowledged and so distort the round trip.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

template <class Address>
const sockaddr* Generic(const Address& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

int Serve(Over over, const std::string& folder, std::size_t requestBytes,
          const Ready& ready) {
  int listener = -1;
  std::string endpoint;
  if (over == Over::kUnix) {
    endpoint = folder + "/floor.sock";
    const sockaddr_un address = UnixAddress(endpoint);
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, Generic(address), sizeof address) != 0) return 1;
  } else {
    sockaddr_in address = LoopbackAddress(0);
    socklen_t size = sizeof address;
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname then overwrites `address` with the one
    // it chose, which becomes the endpoint.
    if (::bind(listener, Generic(address), sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) !=
            0) {
      return 1;
    }
    endpoint = std::to_string(ntohs(address.sin_port));
  }
  if (::listen(listener, 128) != 0) return 1;
  // Called only after listen, so a sender may connect at once and wait in the backlog until
  // accept.
  ready(endpoint);
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return 1;
    if (over == Over::kTcp) NoDelay(connection);
    // The detached thread outlives this pass of the loop, so it copies the descriptor and the
    // size, and it closes the connection itself.
    std::thread([connection, requestBytes] {
      std::vector<char> request(requestBytes);
      const char reply[kReplyBytes] = {};
      // Without framing, only the agreed `requestBytes` marks where a request ends; both sides
      // must use the same value.
      while (ReadAll(connection, request.data(), request.size()) &&
             WriteAll(connection, reply, sizeof reply)) {
      }
      ::close(connection);
    }).detach();
  }
}

// `endpoint` is a socket's path, or a loopback port.
RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  int fd = -1;
  // Serve reports either a path or a bare port number, so a leading slash tells them apart; this
  // needs `folder` to be absolute.
  if (endpoint.front() == '/') {
    const sockaddr_un address = UnixAddress(endpoint);
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, Generic(address), sizeof address) != 0) {
      ::close(fd);
      return {};
    }
  } else {
    const sockaddr_in address =
        LoopbackAddress(static_cast<std::uint16_t>(std::stoi(endpoint)));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, Generic(address), sizeof address) != 0) {
      ::close(fd);
      return {};
    }
    NoDelay(fd);
  }
  // std::function needs a copyable callable, so the copies share the descriptor and the last one
  // to go closes it.
  auto closer = std::shared_ptr<int>(new int(fd), [](const int* owned) {
    ::close(*owned);
    delete owned;
  });
  auto request = std::make_shared<std::vector<char>>(requestBytes);
  return [closer, request] {
    char reply[kReplyBytes];
    return WriteAll(*closer, request->data(), request->size()) &&
           ReadAll(*closer, reply, sizeof reply);
  };
}

// Each thread with its own socket: nothing else is shared.
Connector Share(const std::string& endpoint, std::size_t requestBytes) {
  // Connects only when called, so a failure shows as an empty RoundTrip, not an empty Connector.
  return [endpoint, requestBytes] { return Connect(endpoint, requestBytes); };
}

}  // namespace

const Peer kFloorPeer{"floor", Serve, Connect, Share};

}  // namespace QORV::Bench
