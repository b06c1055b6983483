// Exchange's operations between processes.
#include <system_error>
#include <utility>

#include "ExchangeState.h"

namespace ZKIPC {

namespace {

// What `make` makes for `endpoint`, not started, unless the exchange is
// `linked` already (hosts or joins); null with the reason in `why`.
template <class Make>
auto MakeLink(bool linked, const char* endpoint, std::string& why, Make make)
    -> decltype(make(Net::Endpoint())) {
  if (linked) {
    why = "this exchange already hosts or joins an endpoint";
    return nullptr;
  }
  Net::Endpoint parsed;
  if (!Net::ParseEndpoint(endpoint, parsed, why)) return nullptr;
  try {
    return make(parsed);
  } catch (const std::system_error& failed) {
    // No thread for its watchdog.
    why = Net::EndpointError(parsed.text, failed.what());
    return nullptr;
  }
}

// Starts `link` (a host or a carrier) and puts it in `slot`; on a failure
// says why in `*error`.
template <class Link>
bool Adopt(std::unique_ptr<Link>& slot, std::unique_ptr<Link> link,
           std::string why, std::string* error) {
  if (link != nullptr) {
    bool started = false;
    try {
      started = link->Start(why);
    } catch (const std::system_error& failed) {
      // No thread to serve with.
      why = failed.what();
    }
    if (started) {
      slot = std::move(link);
      return true;
    }
  }
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool Exchange::Host(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  std::string why;
  auto host = MakeLink(state_->host != nullptr || state_->joined != nullptr,
                       endpoint, why, [&](const Net::Endpoint& parsed) {
                         return Net::MakeHost(
                             [this](const BlockMsg& msg, Reply* reply,
                                    const ConnectionContext* context) {
                               return DeliverToClients(msg, reply, context);
                             },
                             parsed, limits, state_->observer);
                       });
  return Adopt(state_->host, std::move(host), why, error);
}

bool Exchange::Join(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  std::string why;
  auto joined = MakeLink(state_->host != nullptr || state_->joined != nullptr,
                         endpoint, why, [&](const Net::Endpoint& parsed) {
                           return Net::MakeJoin(parsed, limits);
                         });
  return Adopt(state_->joined, std::move(joined), why, error);
}

void Exchange::Leave() {
  if (state_->host != nullptr) state_->host->Leave();
  if (state_->joined != nullptr) state_->joined->Leave();
}

std::string Exchange::Endpoint() const {
  if (state_->host != nullptr) return state_->host->ServedEndpoint();
  if (state_->joined != nullptr) return state_->joined->JoinedEndpoint();
  return std::string();
}

// A joined exchange hosts nothing: no statistics, no peers.
HostStatistics Exchange::Statistics() const {
  return state_->host != nullptr ? state_->host->Statistics()
                                 : HostStatistics{};
}

void Exchange::ObservePeers(PeerObserver* observer) {
  state_->observer = observer;
}

std::vector<PeerInfo> Exchange::Peers() const {
  return state_->host != nullptr ? state_->host->Peers()
                                 : std::vector<PeerInfo>();
}

PeerObserver::~PeerObserver() = default;
void PeerObserver::OnPeerJoined(const PeerInfo&) {}
void PeerObserver::OnPeerLeft(const PeerInfo&, PeerLeaveCause) {}
void PeerObserver::OnPeerEventsMissed() {}

}  // namespace ZKIPC
