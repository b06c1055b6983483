// What a host counts, each under the HostStatistics member that reports
// it: why its connections ended (Cause) and what else it counts. Each of
// the two lists below is the one place a cause or a count is named, so
// that a new one is one line and its member's name cannot drift.
#ifndef ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_
#define ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Net {

// Why a connection ended, and the member that counts it: nullptr for the
// ends that are no fault (the peer closed it between frames, the host
// leaves, the system gave no memory or random bytes).
#define ZKUTIL_HOST_CAUSES(X)                                  \
  X(Ended, nullptr)                                            \
  X(Stopped, nullptr)                                          \
  X(SystemFailed, nullptr)                                     \
  X(Malformed, &HostStatistics::malformedFrames)               \
  X(Oversized, &HostStatistics::oversizedFrames)               \
  X(Truncated, &HostStatistics::truncatedFrames)               \
  X(Late, &HostStatistics::lateFrames)                         \
  X(LateIntroduction, &HostStatistics::lateIntroductions)      \
  X(Dropped, &HostStatistics::droppedIntroductions)            \
  X(RefusedPeer, &HostStatistics::refusedPeers)                \
  X(RefusedSecret, &HostStatistics::refusedSecrets)            \
  X(RefusedVersion, &HostStatistics::refusedVersions)          \
  X(RefusedFull, &HostStatistics::refusedFull)                 \
  X(RefusedPeerFull, &HostStatistics::refusedPeerFull)         \
  X(Idle, &HostStatistics::idleConnections)                    \
  X(Abandoned, &HostStatistics::abandonedIntroductions)        \
  X(Silent, &HostStatistics::silentConnections)

// The other counts and gauges: the host's name for each, and its member.
#define ZKUTIL_HOST_COUNTS(X)                         \
  X(accepted, &HostStatistics::acceptedConnections)   \
  X(open, &HostStatistics::openConnections)           \
  X(pending, &HostStatistics::pendingConnections)     \
  X(carried, &HostStatistics::carriedMessages)        \
  X(handlerFailures, &HostStatistics::handlerFailures) \
  X(memoryWaits, &HostStatistics::memoryWaits)        \
  X(peerMemoryWaits, &HostStatistics::peerMemoryWaits) \
  X(buffered, &HostStatistics::bufferedBytes)         \
  X(monitorDrops, &HostStatistics::monitorDrops)      \
  X(monitorBytes, &HostStatistics::monitorBytes)

enum class Cause : std::uint8_t {
#define ZKUTIL_HOST_CAUSE_NAME(name, member) name,
  ZKUTIL_HOST_CAUSES(ZKUTIL_HOST_CAUSE_NAME)
#undef ZKUTIL_HOST_CAUSE_NAME
};

class HostCounters {
 public:
  using Counter = std::atomic<std::uint64_t>;
#define ZKUTIL_HOST_COUNT_FIELD(name, member) Counter name{0};
  ZKUTIL_HOST_COUNTS(ZKUTIL_HOST_COUNT_FIELD)
#undef ZKUTIL_HOST_COUNT_FIELD

  // A connection ended for `cause`.
  void Count(Cause cause) {
    const auto at = static_cast<std::size_t>(cause);
    if (kCauseMembers[at] != nullptr) ++ends_[at];
  }

  // Every count into its member of `statistics`.
  void Fill(HostStatistics& statistics) const {
    for (std::size_t at = 0; at < kCauses; ++at) {
      if (kCauseMembers[at] != nullptr) {
        statistics.*kCauseMembers[at] = ends_[at];
      }
    }
#define ZKUTIL_HOST_COUNT_FILL(name, member) statistics.*(member) = name;
    ZKUTIL_HOST_COUNTS(ZKUTIL_HOST_COUNT_FILL)
#undef ZKUTIL_HOST_COUNT_FILL
  }

 private:
  using Member = std::uint64_t HostStatistics::*;
  static constexpr Member kCauseMembers[] = {
#define ZKUTIL_HOST_CAUSE_MEMBER(name, member) member,
      ZKUTIL_HOST_CAUSES(ZKUTIL_HOST_CAUSE_MEMBER)
#undef ZKUTIL_HOST_CAUSE_MEMBER
  };
  static constexpr std::size_t kCauses = std::size(kCauseMembers);
  std::array<Counter, kCauses> ends_{};
};

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_EXCHANGE_HOST_HOSTCOUNTERS_H_
