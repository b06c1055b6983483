// Exchange's operations between processes.
#include <system_error>
#include <utility>

#include "ExchangeState.h"

namespace ZKIPC {

namespace {

// The link that `make` makes for `endpoint`, not started; null with the
// reason in `why`.
template <class Make>
std::unique_ptr<Net::Link> MakeLink(bool linked, const char* endpoint,
                                    std::string& why, Make make) {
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

// Starts `link` and puts it in `slot`; on a failure says why in `*error`.
bool Adopt(std::unique_ptr<Net::Link>& slot, std::unique_ptr<Net::Link> link,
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
  auto link = MakeLink(state_->link != nullptr, endpoint, why,
                       [&](const Net::Endpoint& parsed) {
                         return Net::MakeHost(
                             [this](const BlockMsg& msg, Reply* reply,
                                    const ConnectionContext* context) {
                               return DeliverToClients(msg, reply, context);
                             },
                             parsed, limits, state_->observer);
                       });
  return Adopt(state_->link, std::move(link), why, error);
}

bool Exchange::Join(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  std::string why;
  auto link = MakeLink(state_->link != nullptr, endpoint, why,
                       [&](const Net::Endpoint& parsed) {
                         return Net::MakeJoin(parsed, limits);
                       });
  return Adopt(state_->link, std::move(link), why, error);
}

void Exchange::Leave() {
  if (state_->link != nullptr) state_->link->Leave();
}

std::string Exchange::Endpoint() const {
  return state_->link != nullptr ? state_->link->ServedEndpoint()
                                 : std::string();
}

HostStatistics Exchange::Statistics() const {
  return state_->link != nullptr ? state_->link->Statistics()
                                 : HostStatistics{};
}

void Exchange::ObservePeers(PeerObserver* observer) {
  state_->observer = observer;
}

std::vector<PeerInfo> Exchange::Peers() const {
  return state_->link != nullptr ? state_->link->Peers()
                                 : std::vector<PeerInfo>();
}

PeerObserver::~PeerObserver() = default;
void PeerObserver::OnPeerJoined(const PeerInfo&) {}
void PeerObserver::OnPeerLeft(const PeerInfo&, PeerLeaveCause) {}
void PeerObserver::OnPeerEventsMissed() {}

}  // namespace ZKIPC
