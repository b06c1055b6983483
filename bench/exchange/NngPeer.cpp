// nng: a req0 socket for each sender and one rep0 socket that serves them
// all, the request and the reply one message each, through the plain
// blocking calls with the library's defaults but for the largest message
// (ipc:// in the run's folder, or tcp://127.0.0.1 on a free port).
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <memory>
#include <vector>

#include "Peers.h"

namespace QORV::Bench {
namespace {

// A socket, closed with the object.
class NngSocket {
 public:
  NngSocket() = default;
  ~NngSocket() {
    if (open) nng_close(socket);
  }
  NngSocket(const NngSocket&) = delete;
  NngSocket& operator=(const NngSocket&) = delete;

  nng_socket socket = NNG_SOCKET_INITIALIZER;
  bool open = false;
};

int Serve(Over over, const std::string& folder, std::size_t requestBytes,
          const Ready& ready) {
  NngSocket rep;
  rep.open = nng_rep0_open(&rep.socket) == 0;
  const std::string url = over == Over::kUnix ? "ipc://" + folder + "/nng.sock"
                                              : "tcp://127.0.0.1:0";
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  // Above its default of 1 MiB, which a request of 1 MiB would pass.
  if (!rep.open ||
      nng_socket_set_size(rep.socket, NNG_OPT_RECVMAXSZ, 2 * requestBytes) !=
          0 ||
      nng_listen(rep.socket, url.c_str(), &listener, 0) != 0) {
    return 1;
  }
  int port = 0;
  if (over == Over::kTcp &&
      nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) != 0) {
    return 1;
  }
  ready(over == Over::kUnix ? url : "tcp://127.0.0.1:" + std::to_string(port));
  char reply[kReplyBytes] = {};  // nng_send takes it as mutable
  for (;;) {
    void* request = nullptr;
    std::size_t size = 0;
    if (nng_recv(rep.socket, &request, &size, NNG_FLAG_ALLOC) != 0) return 1;
    nng_free(request, size);
    if (size != requestBytes ||
        nng_send(rep.socket, reply, sizeof reply, 0) != 0) {
      return 1;
    }
  }
}

RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  auto req = std::make_shared<NngSocket>();
  req->open = nng_req0_open(&req->socket) == 0;
  // A serving process that went away ends the run instead of hanging it.
  if (!req->open ||
      nng_socket_set_ms(req->socket, NNG_OPT_RECVTIMEO, 30000) != 0 ||
      nng_dial(req->socket, endpoint.c_str(), nullptr, 0) != 0) {
    return {};
  }
  auto request = std::make_shared<std::vector<char>>(requestBytes);
  return [req, request] {
    char reply[kReplyBytes + 1];
    std::size_t size = sizeof reply;
    return nng_send(req->socket, request->data(), request->size(), 0) == 0 &&
           nng_recv(req->socket, reply, &size, 0) == 0 && size == kReplyBytes;
  };
}

// Each thread with a req0 socket of its own: nothing else is shared.
Connector Share(const std::string& endpoint, std::size_t requestBytes) {
  return [endpoint, requestBytes] { return Connect(endpoint, requestBytes); };
}

}  // namespace

const Peer kNngPeer{"nng", Serve, Connect, Share};

}  // namespace QORV::Bench
