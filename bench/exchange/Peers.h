// The parties that the exchange benchmark holds against each other: the
// exchange, ZeroMQ, nng, gRPC and the raw-socket floor, each a request of
// some size answered by a reply of kReplyBytes, over a local stream socket
// (unix) or loopback TCP (tcp).
//
// Each peer has a serving side, which runs in a process of its own, and a
// sending side, a connection to it that makes one round trip per call.
#ifndef QORVMAIL_BENCH_EXCHANGE_PEERS_H_
#define QORVMAIL_BENCH_EXCHANGE_PEERS_H_

#include <cstddef>
#include <functional>
#include <string>

namespace QORV::Bench {

enum class Over { kUnix, kTcp };

inline constexpr std::size_t kReplyBytes = 30;

// Says where the serving side serves, once it does: a text that the
// sending side's `connect` understands.
using Ready = std::function<void(const std::string& endpoint)>;

// One round trip, a request of the connection's size out and a reply of
// kReplyBytes back; false when it failed.
using RoundTrip = std::function<bool()>;

// The sending side of many threads of one process: each call makes the
// round trip of one more thread (empty when it cannot connect), sharing
// whatever a process of that peer shares between its threads (a context,
// a channel, a joined exchange). Safe to call from any thread.
using Connector = std::function<RoundTrip()>;

struct Peer {
  const char* name;
  // Serves over `over`, with any socket file in `folder`, requests of
  // `requestBytes`, until the process is killed; returns only when it
  // cannot serve, with an exit status.
  int (*serve)(Over over, const std::string& folder, std::size_t requestBytes,
               const Ready& ready);
  // A connection to `endpoint`; empty when it cannot connect.
  RoundTrip (*connect)(const std::string& endpoint, std::size_t requestBytes);
  // The threads of one process sending to `endpoint`; empty when it cannot
  // connect.
  Connector (*share)(const std::string& endpoint, std::size_t requestBytes);
};

// Blocking, whole: false when the descriptor ended or failed first.
bool WriteAll(int fd, const void* data, std::size_t size);
bool ReadAll(int fd, void* data, std::size_t size);

extern const Peer kFloorPeer;
extern const Peer kExchangePeer;
// The exchange with ExchangeLimits::spinMicroseconds 50 on both sides.
extern const Peer kSpinningExchangePeer;
extern const Peer kZmqPeer;
extern const Peer kNngPeer;
extern const Peer kGrpcPeer;

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_EXCHANGE_PEERS_H_
