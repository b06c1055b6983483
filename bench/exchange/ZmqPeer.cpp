// ZeroMQ: a REQ socket for each sender and one REP socket that serves them
// all, the request and the reply one message each, through the C API with
// its defaults as an application would use it (ipc:// in the run's
// folder, or tcp://127.0.0.1:*).
#include <zmq.h>

#include <memory>
#include <utility>
#include <vector>

#include "Peers.h"

namespace QORV::Bench {
namespace {

// A context, ended when the last socket of it is closed.
using ZmqContext = std::shared_ptr<void>;

ZmqContext NewContext() {
  void* context = zmq_ctx_new();
  return context ? ZmqContext(context, zmq_ctx_term) : nullptr;
}

// A socket of a context, closed with the object.
class ZmqSocket {
 public:
  ZmqSocket(ZmqContext context, int type)
      : context_(std::move(context)),
        socket_(context_ ? zmq_socket(context_.get(), type) : nullptr) {
    int zero = 0;
    if (socket_) zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
  }
  ~ZmqSocket() {
    if (socket_) zmq_close(socket_);
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;
  void* get() const { return socket_; }

 private:
  ZmqContext context_;
  void* socket_;
};

int Serve(Over over, const std::string& folder, std::size_t requestBytes,
          const Ready& ready) {
  ZmqSocket rep(NewContext(), ZMQ_REP);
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

// A REQ socket of `context` connected to `endpoint`.
RoundTrip ConnectIn(const ZmqContext& context, const std::string& endpoint,
                    std::size_t requestBytes) {
  auto req = std::make_shared<ZmqSocket>(context, ZMQ_REQ);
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

RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  return ConnectIn(NewContext(), endpoint, requestBytes);
}

// One context for the process, a REQ socket for each thread, as ZeroMQ
// would have it.
Connector Share(const std::string& endpoint, std::size_t requestBytes) {
  ZmqContext context = NewContext();
  if (!context) return {};
  return [context, endpoint, requestBytes] {
    return ConnectIn(context, endpoint, requestBytes);
  };
}

}  // namespace

const Peer kZmqPeer{"zmq", Serve, Connect, Share};

}  // namespace QORV::Bench
