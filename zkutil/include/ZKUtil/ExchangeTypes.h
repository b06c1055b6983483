/// @file
/// What an exchange between processes is set with and what it tells of
/// itself: its limits (ExchangeLimits), a host's counts (HostStatistics),
/// and its peers (PeerInfo, PeerLeaveCause, PeerObserver). ZKUtil/ZKIPC.h
/// includes it; the threads that call a PeerObserver are said at the class.
#ifndef ZKUTIL_EXCHANGETYPES_H_
#define ZKUTIL_EXCHANGETYPES_H_

#include <cstdint>

#include "ZKUtil/Export.h"

namespace ZKIPC {

/// Limits of an exchange between processes, set when it is hosted or
/// joined. The defaults suit production; tests shorten the times. The
/// host's limits on connections and memory fit a 32-bit process.
struct ExchangeLimits {
  /// The largest message (host) or reply blob (joined process) accepted;
  /// a frame that announces more is refused before anything is allocated.
  /// A host takes no more than maxBufferedBytes can hold (half of it on
  /// Windows, where a growing buffer is copied).
  std::uint32_t maxMessageBytes = 64u << 20;
  /// A frame, once begun, must arrive whole within this time, the time
  /// the host holds it back for room not counted. Between messages only
  /// the heartbeats are bounded (heartbeatTimeoutMilliseconds).
  std::uint32_t frameMilliseconds = 10000;
  /// How long a joined process waits for the answer to one SendMsg,
  /// connecting included.
  std::uint32_t replyMilliseconds = 30000;
  /// Host: a new connection must end its introduction within this time.
  std::uint32_t introductionMilliseconds = 1000;
  /// Host: connections that may be introducing themselves at once; a new
  /// one past it closes the one that has waited longest.
  std::uint32_t maxPendingConnections = 256;
  /// Host: connections admitted at once; past it a new one is refused
  /// (HostFull). A host also keeps both counts within its process's limit
  /// on open files.
  std::uint32_t maxConnections = 4096;
  /// Host: what the frames in flight of all its connections hold together,
  /// in bytes; less where addresses are 32 bits wide.
  std::uint32_t maxBufferedBytes = sizeof(void*) < 8 ? 256u << 20 : 512u << 20;
  /// Host: the event loops, a thread each, that serve its connections and
  /// deliver their messages; 0 for as many as the machine has processors,
  /// 4 to 32.
  std::uint32_t serveThreads = 0;
  /// Host: how long a peer whose connections all ended may take to
  /// connect again before it is taken as gone (PeerLeaveCause::Silence).
  /// The time runs from when it was last heard: one whose connections
  /// went silent (heartbeatTimeoutMilliseconds) has used that time up.
  std::uint32_t peerGraceMilliseconds = 2000;
  /// Host: the peers whose join or leave may wait for the PeerObserver at
  /// once (a peer waits once, with both if it came and went); past it the
  /// observer is told that it missed events
  /// (PeerObserver::OnPeerEventsMissed). At least 1.
  std::uint32_t maxObserverBacklog = 4096;
  /// Heartbeats, so that a side that goes without a word while its
  /// connection stays open (a stopped process; under wine a killed one,
  /// whose socket the wineserver may hold open) is found gone. A side
  /// that has sent nothing for this long on a connection on which the
  /// other may be waiting sends a beat, which asks no answer: a joined
  /// process on each idle connection of its pool (a thread of the joined
  /// exchange does it, so that an idle peer needs no thread of the
  /// application) and a monitor on its own; a host on each connection
  /// whose message it delivers or holds back for room, and on every
  /// connection of an event loop that a delivery holds up. 0 sends none.
  /// Give both sides the same settings.
  std::uint32_t heartbeatMilliseconds = 500;
  /// Host: an admitted connection (a monitor's too) from which nothing,
  /// heartbeat or frame, came for this long while the host waited for its
  /// next frame is closed (counted: silentConnections), and its peer
  /// leaves once its grace, counted from when it was last heard, is over.
  /// Joined process: a SendMsg whose message has gone and for which the
  /// host sent nothing for this long answers HostGone, however long its
  /// reply limit. Keep it a few heartbeats long, and no longer than
  /// peerGraceMilliseconds; 0 for no such limit.
  std::uint32_t heartbeatTimeoutMilliseconds = 2000;
  /// Join: how long Join waits for a host to serve the endpoint, trying
  /// again every few tens of milliseconds while none does; 0 fails at once
  /// when none does. A host that refuses the process fails it at once
  /// either way.
  std::uint32_t joinWaitMilliseconds = 0;
  /// Host: connections of one peer admitted at once; past it a new one is
  /// refused (HostFull; counted: refusedPeerFull). A peer here is one
  /// process where the transport names it (unix:, pipe:), whatever
  /// identities it introduces itself with, else (tcp:) one identity. A
  /// joined exchange uses one connection per thread that sends at once.
  std::uint32_t maxPeerConnections = 256;
  /// Host: an admitted connection that begins no frame for this long is
  /// closed (counted: idleConnections), so that idle connections do not
  /// hold the host's places; 0 for never. A monitor, which only reads, is
  /// never idle. A joined exchange makes a new
  /// connection rather than use a pooled one idle for half of its own
  /// idleMilliseconds.
  std::uint32_t idleMilliseconds = 60000;
  /// Host: what the frames in flight of one peer (as for
  /// maxPeerConnections) hold together, within maxBufferedBytes; a frame
  /// that would pass it, but for its first, waits for room (counted:
  /// peerMemoryWaits), while the frames of other peers go on.
  std::uint32_t maxPeerBufferedBytes =
      sizeof(void*) < 8 ? 64u << 20 : 128u << 20;
  /// Host: what the queues of its monitors hold together, within
  /// maxBufferedBytes; one monitor's queue holds at most a quarter of it
  /// (and 8 MiB). A copy that does not fit is dropped (monitorDrops).
  std::uint32_t maxMonitorBytes = 32u << 20;
  /// Host: peers' processes watched through a handle of their own (a
  /// pidfd on Linux, a process handle on Windows), one per process however
  /// many peers it has; past it a process is watched by its start time,
  /// which holds no handle (counted: unheldProcessWatches).
  std::uint32_t maxProcessWatches = 1024;
  /// How long a read on a quiet connection keeps trying without waiting,
  /// in microseconds, yielding the core between tries (so that a peer on
  /// the same core runs), before it sleeps until bytes come: a host's on each
  /// connection once it has answered (Linux only), a joined process's
  /// while it waits for its reply. A message that comes meanwhile is taken
  /// without the wake-up of a sleeping thread, which saves most of a round
  /// trip's time between processes on cores of their own, at the price of
  /// a core kept busy for up to this long after each message; a host's
  /// event loop serves no other connection while one of its connections
  /// spins. A few tens of microseconds cover a round trip between
  /// processes; much more only holds the loop. 0 (the default) never
  /// spins. Give both sides the same.
  std::uint32_t spinMicroseconds = 0;
};

/// What a hosting exchange has seen since Host; every count only grows but
/// openConnections, pendingConnections and bufferedBytes.
struct HostStatistics {
  std::uint64_t acceptedConnections = 0;  ///< peers admitted
  std::uint64_t openConnections = 0;      ///< admitted and still connected
  std::uint64_t refusedPeers = 0;         ///< of another user, or unidentified
  std::uint64_t refusedSecrets = 0;       ///< tcp: no secret, or a wrong one
  std::uint64_t carriedMessages = 0;      ///< delivered and answered
  std::uint64_t handlerFailures = 0;      ///< handlers that threw
  // Connections closed for a fault of the peer, by fault:
  std::uint64_t malformedFrames = 0;  ///< unknown kind, bad magic, version,
                                      ///< field or order of frames
  std::uint64_t oversizedFrames = 0;  ///< a length above the limit
  std::uint64_t truncatedFrames = 0;  ///< the connection ended inside a frame
  std::uint64_t lateFrames = 0;       ///< a frame or a reply too slow
  std::uint64_t droppedIntroductions = 0;  ///< closed for newer ones
  std::uint64_t lateIntroductions = 0;     ///< not ended in time
  std::uint64_t refusedVersions = 0;       ///< a hello of another version
  std::uint64_t refusedFull = 0;  ///< introduced while the host was full
  /// Closed by their peer before the verdict, between frames: before the
  /// peer's hello or after the host's.
  std::uint64_t abandonedIntroductions = 0;
  /// Admitted connections that carried nothing, not even a heartbeat, for
  /// ExchangeLimits::heartbeatTimeoutMilliseconds, closed.
  std::uint64_t silentConnections = 0;
  std::uint64_t pendingConnections = 0;  ///< introducing themselves now
  /// Frames that waited for room within maxBufferedBytes. The wait is not
  /// counted in the sender's frameMilliseconds: its frame has them afresh
  /// once room came.
  std::uint64_t memoryWaits = 0;
  /// What the frames hold now, kept buffers included.
  std::uint64_t bufferedBytes = 0;
  std::uint64_t peers = 0;        ///< peers now (Exchange::Peers)
  std::uint64_t joinedPeers = 0;  ///< peers that joined
  std::uint64_t leftPeers = 0;    ///< peers that left
  std::uint64_t monitors = 0;     ///< monitors attached now
  /// Copies and events that a monitor did not take in time, dropped.
  std::uint64_t monitorDrops = 0;
  std::uint64_t observerFailures = 0;  ///< PeerObserver calls that threw
  /// Peer events dropped because more than
  /// ExchangeLimits::maxObserverBacklog peers waited for the observer; it
  /// was told (PeerObserver::OnPeerEventsMissed).
  std::uint64_t droppedPeerEvents = 0;
  /// Introductions refused because their peer had maxPeerConnections.
  std::uint64_t refusedPeerFull = 0;
  /// Admitted connections closed after idleMilliseconds without a frame.
  std::uint64_t idleConnections = 0;
  /// Frames that waited for room within their peer's maxPeerBufferedBytes.
  std::uint64_t peerMemoryWaits = 0;
  /// What the monitors' queues hold now (within bufferedBytes too).
  std::uint64_t monitorBytes = 0;
  /// Processes watched by their start time, past maxProcessWatches.
  std::uint64_t unheldProcessWatches = 0;
};

/// Why a peer left a host.
enum class PeerLeaveCause : std::int32_t {
  Goodbye = 1,  ///< its exchange called Leave (or was destroyed)
  /// All its connections ended and none came back within
  /// ExchangeLimits::peerGraceMilliseconds.
  Silence = 2,
  /// All its connections ended and its process is gone, as the system
  /// told (unix: and pipe:, which name the process).
  ProcessGone = 3,
};

/// "Goodbye", "Silence" or "ProcessGone"; "unknown" for another value.
ZKUTIL_API const char* PeerLeaveCauseName(PeerLeaveCause cause);

/// A joined exchange as a host sees it: all the connections it made, under
/// the identity it introduced itself with (and, where the transport names
/// the process, of that process: another process that claims the identity
/// is another peer).
struct PeerInfo {
  /// Random, chosen by the joined exchange and fixed for its life.
  unsigned char identity[16] = {};
  /// As in ConnectionContext, from its first connection: its process
  /// (0 over tcp:), its uid (Linux unix:) and its user as text.
  std::uint32_t processId = 0;
  std::uint32_t userId = 0;  ///< Linux unix: its uid; otherwise 0
  char user[192] = {};       ///< NUL-terminated, as ConnectionContext::user
  /// Over tcp: the address of its first connection ("127.0.0.1:51234");
  /// empty where the system names the process instead. NUL-terminated.
  char address[64] = {};
  /// When it joined: milliseconds since 1970-01-01 UTC.
  std::uint64_t sinceMilliseconds = 0;
  std::uint64_t carriedMessages = 0;  ///< its messages delivered so far
  std::uint32_t connections = 0;      ///< its connections open now
};

/// Observes the peers of a hosting exchange (Exchange::ObservePeers).
/// The host calls it on a thread of its own, one call at a time: never on
/// a thread that delivers messages, so that an observer that takes long
/// delays no message. What waits for it is counted in peers, not events:
/// a peer whose join or leave the observer has not heard yet waits once,
/// and a peer that came and went meanwhile brings both calls, one after
/// the other, since its messages may have reached the clients. So each
/// peer's OnPeerJoined comes before its OnPeerLeft and every peer heard
/// to join is heard to leave; between peers, the calls come in the order
/// in which each peer began to wait. Its messages may reach the clients
/// before its OnPeerJoined reaches the observer, but OnPeerLeft comes only
/// after the delivery of each of its messages has returned. A peer that
/// comes back after it left is a new peer (joined again). Past
/// ExchangeLimits::maxObserverBacklog waiting peers, what waited is
/// dropped (counted: HostStatistics::droppedPeerEvents) and the observer
/// hears OnPeerEventsMissed instead. A call that throws is counted
/// (HostStatistics::observerFailures) and the host goes on.
class ZKUTIL_API PeerObserver {
 public:
  virtual ~PeerObserver();
  /// A peer's first connection was admitted. Does nothing by default.
  virtual void OnPeerJoined(const PeerInfo& peer);
  /// A peer left, for `cause`. Does nothing by default.
  virtual void OnPeerLeft(const PeerInfo& peer, PeerLeaveCause cause);
  /// The host dropped joins and leaves that waited for this observer, as
  /// inotify says IN_Q_OVERFLOW: read the peers again from
  /// Exchange::Peers(), under whatever guards what is kept of them (so that
  /// nothing learnt from a message meanwhile is lost). Every peer known
  /// before that it does not list has left; those it lists are there. The
  /// calls that follow tell of what came after this one began, and may
  /// repeat the list (a join of a peer listed, a leave of one that is
  /// not). Does nothing by default.
  virtual void OnPeerEventsMissed();

 protected:
  PeerObserver() = default;
  /// Observes nothing more than the original.
  PeerObserver(const PeerObserver&) = default;
  /// Observes nothing more than the original.
  PeerObserver& operator=(const PeerObserver&) = default;
};

}  // namespace ZKIPC

#endif  // ZKUTIL_EXCHANGETYPES_H_
