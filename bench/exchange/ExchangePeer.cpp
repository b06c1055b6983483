// The exchange: a joined process's SendMsg of a block message to a host in
// another process, whose master office's client answers with a blob of
// kReplyBytes, through the shipped library (unix:PATH, or
// tcp:127.0.0.1:0@FILE joined as tcp:@FILE); and the same with both sides
// spinning for kSpinMicroseconds before they sleep (ExchangeLimits).
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Peers.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV::Bench {
namespace {

constexpr char kReply[kReplyBytes + 1] = "the answer, thirty bytes long";
constexpr std::uint32_t kSpinMicroseconds = 50;

ZKIPC::ExchangeLimits SpinningFor(std::uint32_t spin) {
  ZKIPC::ExchangeLimits limits;
  limits.spinMicroseconds = spin;
  return limits;
}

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

template <std::uint32_t kSpin>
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
  if (!exchange.Host(endpoint.c_str(), SpinningFor(kSpin))) return 1;
  ready(over == Over::kUnix ? endpoint : "tcp:@" + file);
  for (;;) ::pause();
}

// What a sending process holds: its joined exchange and its office, which
// every sending thread of it shares.
struct Joined {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice office{PostOfficeRole::Sender, exchange};
};

// What one sending thread holds.
struct Sending {
  std::shared_ptr<Joined> joined;
  std::vector<char> payload;
  ZKIPC::BlockMsg msg;
};

std::shared_ptr<Joined> Join(const std::string& endpoint, std::uint32_t spin) {
  auto joined = std::make_shared<Joined>();
  return joined->exchange.Join(endpoint.c_str(), SpinningFor(spin)) ? joined
                                                                    : nullptr;
}

RoundTrip SendThrough(std::shared_ptr<Joined> joined,
                      std::size_t requestBytes) {
  auto sending = std::make_shared<Sending>();
  sending->joined = std::move(joined);
  sending->payload.resize(requestBytes);
  sending->msg.SetName("bench");
  sending->msg.data = sending->payload.data();
  sending->msg.size = requestBytes;
  return [sending] {
    ZKIPC::Reply reply;
    unsigned int size = 0;
    return sending->joined->office.SendMsg(sending->msg, &reply, nullptr) ==
               ZKIPC::Status::Ok &&
           reply.BlobVal(&size, 0) != nullptr && size == kReplyBytes;
  };
}

template <std::uint32_t kSpin>
RoundTrip Connect(const std::string& endpoint, std::size_t requestBytes) {
  std::shared_ptr<Joined> joined = Join(endpoint, kSpin);
  if (!joined) return {};
  return SendThrough(std::move(joined), requestBytes);
}

// One joined exchange and office for the process, SendMsg from every
// thread, as an application of many threads sends.
template <std::uint32_t kSpin>
Connector Share(const std::string& endpoint, std::size_t requestBytes) {
  std::shared_ptr<Joined> joined = Join(endpoint, kSpin);
  if (!joined) return {};
  return [joined, requestBytes] { return SendThrough(joined, requestBytes); };
}

}  // namespace

const Peer kExchangePeer{"exchange", Serve<0>, Connect<0>, Share<0>};
const Peer kSpinningExchangePeer{"exchange-spin", Serve<kSpinMicroseconds>,
                                 Connect<kSpinMicroseconds>,
                                 Share<kSpinMicroseconds>};

}  // namespace QORV::Bench
