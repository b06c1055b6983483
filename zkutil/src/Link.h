// What an exchange that hosts or joins an endpoint holds (Exchange::link_),
// and how the two kinds are made. The exchange's own code sees only this;
// the transports and frames stay behind it (Host.cpp, Join.cpp).
#ifndef ZKUTIL_SRC_LINK_H_
#define ZKUTIL_SRC_LINK_H_

#include <memory>
#include <string>

#include "Endpoint.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC {

class Exchange::Link {
 public:
  explicit Link(bool carries) : carriesSends(carries) {}
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // True for a joined exchange: its SendMsg goes to Carry.
  const bool carriesSends;

  // Takes the endpoint (host) or makes the first connection (join);
  // false with `error` set on a failure. The exchange holds the link
  // before, as the host's threads deliver through it.
  virtual bool Start(std::string& error) = 0;

  // Carries one message to the host and its answer back.
  virtual Status Carry(const BlockMsg& msg, Reply* reply) = 0;
  virtual void Leave() = 0;
  virtual HostStatistics Statistics() const = 0;
  // The endpoint served (as a joining process may use it) or joined.
  virtual std::string ServedEndpoint() const = 0;
};

namespace Net {

// The link that serves `exchange` at `endpoint`, not started.
std::unique_ptr<Exchange::Link> MakeHost(Exchange& exchange,
                                         const Endpoint& endpoint,
                                         const ExchangeLimits& limits);
// The link that joins the host at `endpoint`, not started.
std::unique_ptr<Exchange::Link> MakeJoin(const Endpoint& endpoint,
                                         const ExchangeLimits& limits);

}  // namespace Net
}  // namespace ZKIPC

#endif  // ZKUTIL_SRC_LINK_H_
