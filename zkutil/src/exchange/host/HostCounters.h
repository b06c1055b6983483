// What a host counts, each under the HostStatistics member that reports
// it: why its connections ended (Cause) and what else it counts. Each is
// named once in a table beside its member, so that the names cannot
// drift; a cause without its row does not compile.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

// Why a connection ended.
enum class Cause : std::uint8_t {
  Ended,  // the peer closed it between frames
  Stopped,
  SystemFailed,  // no memory or random bytes for it
  Malformed,
  Oversized,
  Truncated,
  Late,
  LateIntroduction,
  Dropped,
  RefusedPeer,
  RefusedSecret,
  RefusedVersion,
  RefusedFull,
  RefusedPeerFull,
  Idle,
  Abandoned,  // ended by the peer before its verdict
  Silent,
  kCount
};

using Counted = std::uint64_t HostStatistics::*;
struct CauseRow {
  Cause cause;
  Counted counted;  // null: no fault, not counted
};
inline constexpr CauseRow kCauseRows[] = {
    {Cause::Ended, nullptr},
    {Cause::Stopped, nullptr},
    {Cause::SystemFailed, nullptr},
    {Cause::Malformed, &HostStatistics::malformedFrames},
    {Cause::Oversized, &HostStatistics::oversizedFrames},
    {Cause::Truncated, &HostStatistics::truncatedFrames},
    {Cause::Late, &HostStatistics::lateFrames},
    {Cause::LateIntroduction, &HostStatistics::lateIntroductions},
    {Cause::Dropped, &HostStatistics::droppedIntroductions},
    {Cause::RefusedPeer, &HostStatistics::refusedPeers},
    {Cause::RefusedSecret, &HostStatistics::refusedSecrets},
    {Cause::RefusedVersion, &HostStatistics::refusedVersions},
    {Cause::RefusedFull, &HostStatistics::refusedFull},
    {Cause::RefusedPeerFull, &HostStatistics::refusedPeerFull},
    {Cause::Idle, &HostStatistics::idleConnections},
    {Cause::Abandoned, &HostStatistics::abandonedIntroductions},
    {Cause::Silent, &HostStatistics::silentConnections},
};

constexpr bool OneRowPerCauseInOrder() {
  std::size_t at = 0;
  for (const CauseRow& row : kCauseRows) {
    if (static_cast<std::size_t>(row.cause) != at++) return false;
  }
  return at == static_cast<std::size_t>(Cause::kCount);
}
static_assert(OneRowPerCauseInOrder(), "a row for each cause, in order");

class HostCounters {
 public:
  using Counter = std::atomic<std::uint64_t>;
  // Counts and gauges beside the causes (kCountRows names their members).
  Counter accepted{0};
  Counter open{0};
  Counter pending{0};
  Counter carried{0};
  Counter handlerFailures{0};
  Counter memoryWaits{0};
  Counter peerMemoryWaits{0};
  Counter buffered{0};
  Counter monitorDrops{0};
  Counter monitorBytes{0};

  // A connection ended for `cause`.
  void Count(Cause cause) {
    const auto at = static_cast<std::size_t>(cause);
    if (kCauseRows[at].counted != nullptr) ++ends_[at];
  }
  // Every count into its member of `statistics`.
  void Fill(HostStatistics& statistics) const;

 private:
  std::array<Counter, static_cast<std::size_t>(Cause::kCount)> ends_{};
};

struct CountRow {
  HostCounters::Counter HostCounters::*counter;
  Counted counted;
};
inline constexpr CountRow kCountRows[] = {
    {&HostCounters::accepted, &HostStatistics::acceptedConnections},
    {&HostCounters::open, &HostStatistics::openConnections},
    {&HostCounters::pending, &HostStatistics::pendingConnections},
    {&HostCounters::carried, &HostStatistics::carriedMessages},
    {&HostCounters::handlerFailures, &HostStatistics::handlerFailures},
    {&HostCounters::memoryWaits, &HostStatistics::memoryWaits},
    {&HostCounters::peerMemoryWaits, &HostStatistics::peerMemoryWaits},
    {&HostCounters::buffered, &HostStatistics::bufferedBytes},
    {&HostCounters::monitorDrops, &HostStatistics::monitorDrops},
    {&HostCounters::monitorBytes, &HostStatistics::monitorBytes},
};

inline void HostCounters::Fill(HostStatistics& statistics) const {
  for (const CauseRow& row : kCauseRows) {
    if (row.counted != nullptr) {
      statistics.*row.counted = ends_[static_cast<std::size_t>(row.cause)];
    }
  }
  for (const CountRow& row : kCountRows) {
    statistics.*row.counted = this->*row.counter;
  }
}

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_
