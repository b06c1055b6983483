// The exchange: a joined process's SendMsg of a block message to a host in
// another process, whose master office's client answers with a blob of
// kReplyBytes, through the shipped library (unix:PATH, or
// tcp:127.0.0.1:0@FILE joined as tcp:@FILE).
#include <unistd.h>

#include <memory>
#include <vector>

#include "Peers.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Bench {
namespace {

constexpr char kReply[kReplyBytes + 1] = "the answer, thirty bytes long";

class Answering : public ZKIPC::Client {
 public:
  Answering() = default;
  ~Answering() noexcept(false) override = default;
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg&,
                           ZKIPC::Reply* reply) override {
    return reply->SetBlob(kReply, kReplyBytes) ? 1 : 0;
  }
};

int Serve(Over over, const std::string& folder, std::size_t,
          const Ready& ready) {
  const std::string file = folder + "/exchange.endpoint";
  const std::string endpoint = over == Over::kUnix
                                   ? "unix:" + folder + "/exchange.sock"
                                   : "tcp:127.0.0.1:0@" + file;
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  Answering answering;
  master.AttachClient(&answering, 0);
  if (!exchange.Host(endpoint.c_str())) return 1;
  ready(over == Over::kUnix ? endpoint : "tcp:@" + file);
  for (;;) ::pause();
}

// What one sending side holds.
struct Sending {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice office{PostOfficeRole::Sender, exchange};
  std::vector<char> payload;
  ZKIPC::BlockMsg msg;
};

RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  auto sending = std::make_shared<Sending>();
  if (!sending->exchange.Join(endpoint.c_str())) return {};
  sending->payload.resize(requestBytes);
  sending->msg.SetName("bench");
  sending->msg.data = sending->payload.data();
  sending->msg.size = requestBytes;
  return [sending] {
    ZKIPC::Reply reply;
    unsigned int size = 0;
    return sending->office.SendMsg(sending->msg, &reply, nullptr) ==
               ZKIPC::Status::Ok &&
           reply.BlobVal(&size, 0) != nullptr && size == kReplyBytes;
  };
}

}  // namespace

const Peer kExchangePeer{"exchange", Serve, Connect};

}  // namespace QORV::Bench
