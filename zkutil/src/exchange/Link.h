// What an exchange that hosts or joins an endpoint holds, and how the two
// kinds are made. The exchange's own code sees only this; the transports
// and frames stay behind it (host/, Join.cpp). A host delivers what it
// receives through the function it is given, never through a post office
// of its own, so that nothing here points back at the exchange's offices.
#ifndef ZKUTIL_SRC_LINK_H_
#define ZKUTIL_SRC_LINK_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Endpoint.h"
#include "Frames.h"
#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

// What an exchange that hosts an endpoint holds: the host, which serves
// its connections on threads of its own.
class HostHandle {
 public:
  HostHandle() = default;
  virtual ~HostHandle() = default;
  HostHandle(const HostHandle&) = delete;
  HostHandle& operator=(const HostHandle&) = delete;

  // Takes the endpoint and serves it; false with `error` set on a failure.
  virtual bool Start(std::string& error) = 0;
  // Stops serving: closes the connections and gives the endpoint back.
  virtual void Leave() = 0;
  virtual HostStatistics Statistics() const = 0;
  virtual std::vector<PeerInfo> Peers() const = 0;
  // The endpoint served, as a joining process may use it.
  virtual std::string ServedEndpoint() const = 0;
};

// What an exchange that joins a host holds: the carrier of its messages.
class JoinedCarrier {
 public:
  JoinedCarrier() = default;
  virtual ~JoinedCarrier() = default;
  JoinedCarrier(const JoinedCarrier&) = delete;
  JoinedCarrier& operator=(const JoinedCarrier&) = delete;

  // Makes the first connection, which checks the endpoint and its host;
  // false with `error` set on a failure.
  virtual bool Start(std::string& error) = 0;
  // Carries one message to the host and its answer back.
  virtual Status Carry(const BlockMsg& msg, Reply* reply) = 0;
  // Says goodbye to the host; later messages answer HostGone.
  virtual void Leave() = 0;
  // The endpoint joined.
  virtual std::string JoinedEndpoint() const = 0;
};

// Delivers a message that came from another process, as SendMsg does in
// process.
using DeliveryFunction = std::function<Status(
    const BlockMsg& msg, Reply* reply, const ConnectionContext* context)>;

// The host that serves `endpoint`, delivering through `deliver` and
// telling `observer` (which may be null) of its peers; not started.
std::unique_ptr<HostHandle> MakeHost(DeliveryFunction deliver,
                                     const Endpoint& endpoint,
                                     const ExchangeLimits& limits,
                                     PeerObserver* observer);
// The carrier that joins the host at `endpoint`, not started.
std::unique_ptr<JoinedCarrier> MakeJoin(const Endpoint& endpoint,
                                        const ExchangeLimits& limits);

// What a monitor reads (Join.cpp): the frames that the host copies to it,
// from its connection or from a capture file.
class FeedSource {
 public:
  FeedSource() = default;
  virtual ~FeedSource() = default;
  FeedSource(const FeedSource&) = delete;
  FeedSource& operator=(const FeedSource&) = delete;

  // Waits for the next frame; false, with `error` set, when none comes.
  virtual bool Next(Wire::Frame& frame, std::string& error) = 0;
  // Ends a Next in progress and every later one; from any thread.
  virtual void Interrupt() = 0;
};

// A monitor's connection to the host at `endpoint`, introduced and
// admitted; null with `error` set when it could not be made.
std::unique_ptr<FeedSource> AttachMonitor(const Endpoint& endpoint,
                                          const ExchangeLimits& limits,
                                          std::string& error);
// The frames kept in the file `path`; null with `error` set when it cannot
// be read.
std::unique_ptr<FeedSource> OpenCaptureFile(const std::string& path,
                                            std::uint32_t maxBody,
                                            std::string& error);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_LINK_H_
