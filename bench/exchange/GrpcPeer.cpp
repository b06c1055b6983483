// gRPC: a unary call of the Echo service (Echo.proto) through the
// generated stub and a synchronous server with its defaults, plain text
// (unix:PATH in the run's folder, or 127.0.0.1 on a free port). Its own
// translation unit: gRPC's headers take long to compile.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <utility>

#include "Echo.grpc.pb.h"
#include "Peers.h"

namespace QORV::Bench {
namespace {

constexpr char kReply[kReplyBytes + 1] = "the answer, thirty bytes long";

class EchoService final : public qorvbench::Echo::Service {
 public:
  explicit EchoService(std::size_t requestBytes)
      : requestBytes_(requestBytes) {}

  grpc::Status Call(grpc::ServerContext*, const qorvbench::Payload* request,
                    qorvbench::Payload* reply) override {
    if (request->bytes().size() != requestBytes_) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "unexpected size"};
    }
    reply->set_bytes(kReply, kReplyBytes);
    return grpc::Status::OK;
  }

 private:
  std::size_t requestBytes_;
};

int Serve(Over over, const std::string& folder, std::size_t requestBytes,
          const Ready& ready) {
  EchoService service(requestBytes);
  grpc::ServerBuilder builder;
  const std::string address =
      over == Over::kUnix ? "unix:" + folder + "/grpc.sock" : "127.0.0.1:0";
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || (over == Over::kTcp && port == 0)) return 1;
  ready(over == Over::kUnix ? address : "127.0.0.1:" + std::to_string(port));
  server->Wait();
  return 1;
}

std::shared_ptr<qorvbench::Echo::Stub> NewStub(const std::string& endpoint) {
  grpc::ChannelArguments arguments;
  // Straight to the server, whatever proxy the environment names.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return qorvbench::Echo::NewStub(grpc::CreateCustomChannel(
      endpoint, grpc::InsecureChannelCredentials(), arguments));
}

// Calls through `stub`, which any number of threads may share.
RoundTrip CallThrough(std::shared_ptr<qorvbench::Echo::Stub> stub,
                      std::size_t requestBytes) {
  auto request = std::make_shared<qorvbench::Payload>();
  request->set_bytes(std::string(requestBytes, '\0'));
  return [stub = std::move(stub), request] {
    grpc::ClientContext context;
    // A serving process that went away ends the run instead of hanging it.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    qorvbench::Payload reply;
    return stub->Call(&context, *request, &reply).ok() &&
           reply.bytes().size() == kReplyBytes;
  };
}

RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  return CallThrough(NewStub(endpoint), requestBytes);
}

// One channel for the process, shared by every thread's calls, as gRPC
// would have it.
Connector Share(const std::string& endpoint, std::size_t requestBytes) {
  std::shared_ptr<qorvbench::Echo::Stub> stub = NewStub(endpoint);
  return [stub, requestBytes] { return CallThrough(stub, requestBytes); };
}

}  // namespace

const Peer kGrpcPeer{"grpc", Serve, Connect, Share};

}  // namespace QORV::Bench
