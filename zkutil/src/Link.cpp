// Exchange's operations between processes.
#include "Link.h"

namespace ZKIPC {

namespace {

// The link that `start` makes for `endpoint`, or null with the reason in
// `*error`.
template <class Start>
std::unique_ptr<Exchange::Link> MakeLink(bool linked, const char* endpoint,
                                         std::string* error, Start start) {
  std::string why;
  Net::Endpoint parsed;
  std::unique_ptr<Exchange::Link> link;
  if (linked) {
    why = "this exchange already hosts or joins an endpoint";
  } else if (Net::ParseEndpoint(endpoint, parsed, why)) {
    link = start(parsed, why);
  }
  if (link == nullptr && error != nullptr) *error = why;
  return link;
}

}  // namespace

bool Exchange::Host(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  auto link = MakeLink(link_ != nullptr, endpoint, error,
                       [&](const Net::Endpoint& parsed, std::string& why) {
                         return Net::StartHost(*this, parsed, limits, why);
                       });
  if (link == nullptr) return false;
  link_ = link.release();
  return true;
}

bool Exchange::Join(const char* endpoint, const ExchangeLimits& limits,
                    std::string* error) {
  auto link = MakeLink(link_ != nullptr, endpoint, error,
                       [&](const Net::Endpoint& parsed, std::string& why) {
                         return Net::StartJoin(parsed, limits, why);
                       });
  if (link == nullptr) return false;
  link_ = link.release();
  return true;
}

void Exchange::Leave() {
  if (link_ != nullptr) link_->Leave();
}

HostStatistics Exchange::Statistics() const {
  return link_ != nullptr ? link_->Statistics() : HostStatistics{};
}

}  // namespace ZKIPC
