// ZeroMQ: a REQ socket for each sender and one REP socket that serves them
// all, the request and the reply one message each, through the C API with
// its defaults as an application would use it (ipc:// in the run's
// folder, or tcp://127.0.0.1:*).
#include <zmq.h>

#include <memory>
#include <vector>

#include "Peers.h"

namespace QORV::Bench {
namespace {

// A context and one socket of it, closed and ended with the object.
class ZmqSocket {
 public:
  explicit ZmqSocket(int type)
      : context_(zmq_ctx_new()),
        socket_(context_ ? zmq_socket(context_, type) : nullptr) {
    int zero = 0;
    if (socket_) zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
  }
  ~ZmqSocket() {
    if (socket_) zmq_close(socket_);
    if (context_) zmq_ctx_term(context_);
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;
  void* get() const { return socket_; }

 private:
  void* context_;
  void* socket_;
};

int Serve(Over over, const std::string& folder, std::size_t requestBytes,
          const Ready& ready) {
  ZmqSocket rep(ZMQ_REP);
  const std::string endpoint = over == Over::kUnix
                                   ? "ipc://" + folder + "/zmq.sock"
                                   : "tcp://127.0.0.1:*";
  if (!rep.get() || zmq_bind(rep.get(), endpoint.c_str()) != 0) return 1;
  char bound[256] = {};
  std::size_t size = sizeof bound;
  if (zmq_getsockopt(rep.get(), ZMQ_LAST_ENDPOINT, bound, &size) != 0) {
    return 1;
  }
  ready(bound);
  zmq_msg_t request;
  zmq_msg_init(&request);
  const char reply[kReplyBytes] = {};
  while (zmq_msg_recv(&request, rep.get(), 0) ==
             static_cast<int>(requestBytes) &&
         zmq_send(rep.get(), reply, sizeof reply, 0) ==
             static_cast<int>(kReplyBytes)) {
  }
  zmq_msg_close(&request);
  return 1;
}

RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  auto req = std::make_shared<ZmqSocket>(ZMQ_REQ);
  // A serving process that went away ends the run instead of hanging it.
  const int patience = 30000;
  if (!req->get() ||
      zmq_setsockopt(req->get(), ZMQ_RCVTIMEO, &patience, sizeof patience) !=
          0 ||
      zmq_connect(req->get(), endpoint.c_str()) != 0) {
    return {};
  }
  auto request = std::make_shared<std::vector<char>>(requestBytes);
  return [req, request] {
    char reply[kReplyBytes + 1];
    return zmq_send(req->get(), request->data(), request->size(), 0) ==
               static_cast<int>(request->size()) &&
           zmq_recv(req->get(), reply, sizeof reply, 0) ==
               static_cast<int>(kReplyBytes);
  };
}

}  // namespace

const Peer kZmqPeer{"zmq", Serve, Connect};

}  // namespace QORV::Bench
