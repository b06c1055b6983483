// Exchange's operations between processes.
#include "Link.h"

#include <system_error>
#include <utility>

namespace ZKIPC {

namespace {

// The link that `make` makes for `endpoint`, not started; null with the
// reason in `why`.
template <class Make>
std::unique_ptr<Exchange::Link> MakeLink(bool linked, const char* endpoint,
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

// Puts `link` in `slot` and starts it; on a failure empties the slot again
// and says why in `*error`.
bool Adopt(Exchange::Link*& slot, std::unique_ptr<Exchange::Link> link,
           std::string why, std::string* error) {
  if (link != nullptr) {
    // In the slot before Start: the host's threads read it as soon as they
    // deliver, and it is never written while they run.
    slot = link.release();
    bool started = false;
    try {
      started = slot->Start(why);
    } catch (const std::system_error& failed) {
      // No thread to accept with.
      why = failed.what();
    }
    if (started) return true;
    delete slot;
    slot = nullptr;
  }
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

bool Exchange::Host(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  std::string why;
  auto link = MakeLink(link_ != nullptr, endpoint, why,
                       [&](const Net::Endpoint& parsed) {
                         return Net::MakeHost(*this, parsed, limits);
                       });
  return Adopt(link_, std::move(link), why, error);
}

bool Exchange::Join(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  std::string why;
  auto link = MakeLink(link_ != nullptr, endpoint, why,
                       [&](const Net::Endpoint& parsed) {
                         return Net::MakeJoin(parsed, limits);
                       });
  return Adopt(link_, std::move(link), why, error);
}

void Exchange::Leave() {
  if (link_ != nullptr) link_->Leave();
}

std::string Exchange::Endpoint() const {
  return link_ != nullptr ? link_->ServedEndpoint() : std::string();
}

HostStatistics Exchange::Statistics() const {
  return link_ != nullptr ? link_->Statistics() : HostStatistics{};
}

}  // namespace ZKIPC
