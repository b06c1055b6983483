/// @file
/// Messaging side of the utility library: block messages, replies, post
/// offices and the clients that attach to them.
///
/// Post offices belong to an exchange. A block message sent on any office of
/// an exchange is offered to the clients attached to the exchange's master
/// office (the first office whose `role` is Master when the message is
/// sent), in the order in which they attached, until a handler answers it by
/// returning nonzero. SendMsg returns when that is over.
///
/// Thread safety: clients may attach, detach and send from any thread, and
/// so may handlers, on any exchange. No lock of the exchange is held while a
/// handler runs, so several handlers, of one client or of several, may run
/// at once on different threads; a handler may also wait for other threads
/// that send, attach or detach. How delivery keeps its promises without
/// that lock:
/// - Each AttachClient makes a new attachment record; a message is
///   offered to the records of the moment it was sent, never to a client
///   found by its address. A record that was detached when its turn comes
///   is passed over, so a client attached later, even at the address of a
///   destroyed one, never receives a message sent before it attached.
/// - Each record counts the deliveries that run on it, and each thread
///   keeps the chain of deliveries it is running. DetachClient marks the
///   record detached, so that no delivery starts on it any more, and then
///   waits, on a condition variable that the end of each such delivery
///   signals, until no delivery on it runs on another thread. Once it has
///   returned, no delivery to that client runs or will start.
/// - A delivery running on the calling thread (the client detaching or
///   destroying itself in its own handler, or a handler deeper in the
///   same thread's stack detaching it) is never waited for: that delivery
///   ends with its handler, which must then not use what it destroyed.
/// One thing remains to the caller: a detach waits for the client's
/// handlers on other threads, so a handler must not wait for a thread that
/// detaches the client that handler runs for, nor may two handlers detach
/// each other's clients at once. The `role` field is plain data: change it
/// only while no other thread uses the office.
///
/// Between processes. One process hosts an exchange at an endpoint
/// (Exchange::Host) and others join it (Exchange::Join); their offices then
/// form one exchange whose master office lives in the hosting process:
/// - Endpoints are text: "unix:PATH" on Linux (a local stream socket),
///   "pipe:NAME" on Windows (the named pipe `\\.\pipe\NAME`), and on both
///   "tcp:HOST:PORT@FILE", a loopback TCP connection, which joins a
///   Windows process and a Linux one (under wine). Host and Join refuse a
///   malformed endpoint, or one of the other platform, with a message
///   that names it.
/// - tcp: HOST is 127.x.y.z, [::1] or localhost (127.0.0.1), never
///   another address: nothing on the way is encrypted, so the exchange
///   stays on this machine. A host given PORT 0 takes one that is free;
///   Endpoint() says which. FILE is the endpoint file: the host writes
///   there the endpoint it serves and a secret of 256 random bits from
///   the system, for its user alone (mode 0600 on Linux; on Windows a
///   security descriptor of that user alone, which wine maps to the
///   owner's and the group's bits less the wine server's umask: 0640
///   under umask 022, 0600 under 077; no descriptor keeps the group out,
///   so that the folder must), holds a lock of
///   FILE.lock that both builds see while it serves, and removes both at
///   Leave. A joining process gives "tcp:@FILE" or the host's own
///   endpoint (PORT 0 then stands for the port that FILE names) and reads
///   FILE again at every reconnection.
///   The secret never goes on the wire: each side proves that it holds
///   it, the host first, by an HMAC-SHA-256 over the fresh random nonces
///   of both sides' introductions and its role, so a recorded or relayed
///   introduction is worth nothing on another connection. Before that the
///   joining side's hello holds an HMAC of itself, so that the host
///   refuses at once a hello without the secret, whatever it holds; it
///   admits nothing on its own. The host closes a connection whose proof
///   fails (counted: refusedSecrets); a joining process sends nothing
///   more to a host whose proof fails. The
///   joining process uses only a regular FILE of its own user that others
///   may not read. A host and a joining process of different versions
///   refuse each other, saying so (another version of the introduction or
///   of the endpoint file).
/// - Give an endpoint a folder of its user's own (mode 0700). What
///   another user put at FILE, FILE.new (the host's file while it writes
///   FILE) or FILE.lock, or at PATH.lock beside a socket, is refused with
///   a message that says what it is (a symbolic link, a FIFO, another
///   user's file); nothing is written, read or removed through it, and a
///   FIFO is never waited on.
/// - Inside the hosting process nothing changes. The host serves its
///   connections on event loops (Asio: epoll on Linux, a completion port
///   on Windows), ExchangeLimits::serveThreads of them, each with a
///   thread of its own, and deals the connections round them: neither
///   connections nor idle peers cost a thread. A loop's thread also
///   delivers the messages of its connections, by the delivery rule
///   above, as it reads them; while one is delivered, the other
///   connections of that loop wait, so a handler that takes long (or
///   waits for another carried message) hands its work to a thread of the
///   application's own. The handlers get a ConnectionContext that names
///   the sending process. The reply's status and blob go back, and the joined
///   process's SendMsg returns then. Make the clerks of the master
///   office before Host and Leave before they go: messages may come at
///   any moment in between.
/// - A connection costs the host little until it has introduced itself:
///   no thread, a few hundred bytes, and its introduction must end within
///   ExchangeLimits::introductionMilliseconds. At most
///   maxPendingConnections introduce themselves at once; a new one past
///   that closes the one that has waited longest, one that has not proved
///   itself by its hello yet first (counted: droppedIntroductions): where
///   the system names the peer's user its hello proves it, over tcp: only
///   its proof of the secret, and a hello without it is refused. So a
///   flood of connections that never introduce themselves or send hellos
///   without the secret cannot keep a real peer out. A hello with a flag
///   this version does not know is refused (malformedFrames). A joining
///   process tries again, while its time lasts, when the host closes its
///   introduction so. At most maxConnections are admitted at once, at most
///   maxPeerConnections of one peer (a process where the transport names
///   it); the next one is refused, and its SendMsg answers HostFull. An
///   admitted connection that sends nothing for idleMilliseconds is closed.
/// - Memory follows what arrives: a frame's buffer grows with the bytes
///   that came, not with the length it announces, and all the frames in
///   flight of a host hold at most maxBufferedBytes together (a large
///   frame is given room for all of it before its body is read, so that
///   frames under way always finish); one that would pass that waits for
///   room (counted: memoryWaits) until the frames that hold it are done,
///   each within its own limits; the host holds it back, so its frame
///   time stops meanwhile and starts again once room came. One peer's
///   frames hold at most maxPeerBufferedBytes of it, so that one peer at
///   its share stalls no other's frames. The monitors' queues are in the
///   budget too (maxMonitorBytes together). The
///   buffer of a large frame is kept for the next one while the budget
///   allows, so that a stream of large messages does not fault in fresh
///   memory each time.
/// - In a joined process every SendMsg, on any of the exchange's offices,
///   goes to the host; its `context` argument is not carried. Clients
///   attached there receive nothing from other processes. Each sending
///   thread uses a connection of its own (taken from a pool for the
///   duration of one SendMsg) and waits on it in blocking calls, so a
///   reply always reaches the thread that sent the message; a watchdog
///   thread of the joined exchange ends the wait of a SendMsg that passes
///   its time limit. A pooled connection is checked before it is used:
///   one that its host closed meanwhile (the host went away) is replaced
///   and the message goes on a new connection, on every transport. A
///   connection that breaks once a byte of the message has left is not
///   tried again (the message may have been delivered): SendMsg answers
///   HostGone. A joined process that lost its host goes on once a host
///   serves the endpoint again.
/// - Who may connect: only processes of the host's own user (over tcp:,
///   those that can read its endpoint file). On Linux the
///   socket is made with mode 0600, every peer's uid is checked with
///   SO_PEERCRED and a joined process checks the host's uid the same way.
///   A socket file left by a dead host is replaced; a live host's is
///   never taken over (PATH.lock beside the socket, held while hosting,
///   decides). On Windows the pipe admits only the host's user (its
///   security descriptor), refuses remote clients and a second host, and
///   each side checks the other's user.
/// - Limits (ExchangeLimits, per exchange): the largest message and reply,
///   the time within which a frame must arrive whole and an introduction
///   end, the time a sender waits for its answer, and the host's
///   connections and memory. A peer that breaks a limit or the frame
///   format is disconnected and counted (HostStatistics); the host goes on
///   serving the others.
/// - Peers: each joined exchange introduces itself on all its connections
///   with an identity of its own (ConnectionContext::peer), and the host
///   knows it as one peer however many connections it makes: the host's
///   application lists its peers (Exchange::Peers) and hears when one
///   joins or leaves (PeerObserver): by its goodbye at Leave, by its
///   process's end where the transport names the process, or when its
///   connections ended and none came back within
///   ExchangeLimits::peerGraceMilliseconds. A connection that stays open
///   but carries nothing, not even the heartbeats that each side sends
///   while the other may wait for it, ends after
///   ExchangeLimits::heartbeatTimeoutMilliseconds; so a peer or a host
///   that stops without its connections ending (a stopped process, or
///   under wine a killed one whose socket the wineserver holds open) is
///   found gone, and a SendMsg waiting for such a host answers HostGone
///   then. A Monitor of the same user hears first of the peers present
///   when it attached, then receives a copy of every carried message and
///   of those events.
///   Join can wait for a host that does not serve yet
///   (ExchangeLimits::joinWaitMilliseconds).
/// - A handler of a carried message that throws: the host catches the
///   exception where it delivers (it goes no further and is counted in
///   HostStatistics::handlerFailures), answers the sender with
///   HandlerFailed and goes on serving. In process, exceptions pass to the
///   sender as before.
/// Host, Join and Leave may throw std::bad_alloc; nothing else escapes them.
#ifndef ZKUTIL_ZKIPC_H_
#define ZKUTIL_ZKIPC_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ZKUtil/ExchangeTypes.h"
#include "ZKUtil/Export.h"
#include "ZKUtil/Util.h"

class EventNotification;
class EventSender;

/// Who sent a message that came from another process: the handlers of a
/// carried message receive one, valid during the handler. In-process
/// messages get whatever their sender passed to SendMsg (usually null).
class ConnectionContext {
 public:
  /// The sending process, as its system names it; 0 over tcp:, where the
  /// system does not say.
  std::uint32_t processId = 0;
  std::uint32_t userId = 0;  ///< Linux unix: the sender's uid; otherwise 0
  /// The sender's user as text: the uid in decimal on Linux, the user's SID
  /// ("S-1-5-21-...") on Windows; over tcp:, which admits by the secret,
  /// the sender's address ("127.0.0.1:51234"). NUL-terminated.
  char user[192] = {};
  /// The sending peer: the identity its exchange introduced itself with,
  /// random and the same on all its connections for its life
  /// (PeerInfo::identity).
  unsigned char peer[16] = {};
};

/// The role of a post office. Any value other than these two names an office
/// that receives but is not the master.
enum class PostOfficeRole : std::int32_t {
  Master = 1,
  Sender = 2,
};

/// Receives the utility library's events. Holds one 32-bit value, which
/// copying and assignment carry over unchanged.
class ZKUTIL_API EventReceiver {
 public:
  /// May let an exception pass, so that the destructors of derived clients,
  /// which may call into a post office that throws, can too.
  virtual ~EventReceiver() noexcept(false);

 protected:
  EventReceiver();
  /// Carries the receiver's value over unchanged.
  EventReceiver(const EventReceiver&) = default;
  /// Carries the receiver's value over unchanged.
  EventReceiver& operator=(const EventReceiver&) = default;

  /// Returns 0: this stand-in raises no events.
  virtual int UponEventNotification(const EventNotification* event,
                                    EventSender* sender);

 private:
  [[gnu::unused]] std::uint32_t receiverTag_;  ///< the platform's; unused here
};

namespace ZKIPC {

class ConnectMsg;
class DisconnectMsg;
class StandardMsg;
class PostOffice;
class Reply;

/// Outcome of PostOffice::SendMsg. Ok (0) means the reply holds an answer;
/// any other value means there is nothing to read from it. Values from 4 on
/// arise only on an exchange between processes.
enum class Status : std::int32_t {
  Ok = 0,          ///< a client answered: the reply holds its answer
  NoMaster = 1,    ///< the exchange has no master office
  NoClient = 2,    ///< no client is attached to the master office
  Unanswered = 3,  ///< every attached client declined the message
  /// No host serves the endpoint, or the connection broke before the answer
  /// came. The message may have been delivered. Send again to reconnect.
  HostGone = 4,
  /// The answer did not come within ExchangeLimits::replyMilliseconds. The
  /// message may have been delivered; its answer is dropped if it comes.
  TimedOut = 5,
  /// Not delivered: the host refused this process (another user, a hello it
  /// does not speak), or the host is of another user, or the message has a
  /// size but no data.
  Refused = 6,
  /// The message is above the size limit of this exchange or of the host
  /// (not delivered), or its answer is above this exchange's limit or could
  /// not be held (delivered, answer dropped).
  TooLarge = 7,
  /// A handler in the host threw while the message was delivered; the
  /// delivery ended there.
  HandlerFailed = 8,
  /// Not delivered: the host has as many connections as its limits let it
  /// admit (ExchangeLimits::maxConnections). Send again later.
  HostFull = 9,
};

/// The enumerator's name ("Ok", "HostGone", ...), the same text on every
/// platform, for logs and for scripts that read them; "unknown" for a value
/// that names no status.
ZKUTIL_API const char* StatusName(Status status);

/// Writes StatusName(status); a value that names no status as
/// "unknown (N)".
ZKUTIL_API std::ostream& operator<<(std::ostream& out, Status status);

/// A named message whose payload is one block of bytes. The message never
/// owns or releases its payload.
class ZKUTIL_API BlockMsg {
 public:
  static constexpr int kMaxNameLength = 30;  ///< characters of `name`

  /// Empty name, no payload, size 0.
  BlockMsg();

  /// Copies at most 30 characters of `text`, zero-fills the rest of the
  /// first 30 bytes and stores NUL at index 30. A null `text` gives an empty
  /// name.
  void SetName(const char* text);

  char name[32];       ///< NUL-terminated, at most kMaxNameLength characters
  void* data;          ///< the payload, borrowed; null when there is none
  unsigned long size;  ///< bytes at `data`
};

/// The answer to a message: one blob of bytes, copied in by the answering
/// side and owned by the reply.
class ZKUTIL_API Reply {
 public:
  Reply();
  virtual ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  /// Returns the blob at `index` (only index 0 exists) and sets `*size` to
  /// its true length in bytes. Without a blob: null, and `*size` 0. The
  /// pointer stays valid until the blob is replaced or the reply destroyed.
  void* BlobVal(unsigned int* size, int index) const;

  /// Replaces the blob with a copy of `length` bytes at `bytes` (which may be
  /// null when `length` is 0, and may lie inside the blob it replaces).
  /// Returns false, and leaves the reply without a blob, when memory runs
  /// out.
  bool SetBlob(const void* bytes, unsigned int length);

 private:
  unsigned char* blob_;
  unsigned int blobLength_;
};

/// A party that attaches to a post office and receives its messages through
/// the handlers below. The defaults decline everything by returning 0.
class ZKUTIL_API Client : public EventReceiver {
 public:
  ~Client() noexcept(false) override;

 protected:
  Client();
  /// A copy is a client of its own: it is attached to no office.
  Client(const Client&) = default;
  /// Attaches and detaches nothing.
  Client& operator=(const Client&) = default;

  /// Returns 0: this stand-in sends no connection messages.
  virtual int ZKIPC_OnConnect(const ConnectionContext* context,
                              const ConnectMsg& msg);
  /// Returns 0: this stand-in sends no disconnection messages.
  virtual int ZKIPC_OnDisconnect(const ConnectionContext* context,
                                 const DisconnectMsg& msg);
  /// Returns 0: this stand-in sends no standard messages.
  virtual int ZKIPC_OnStandardMessage(const ConnectionContext* context,
                                      const StandardMsg& msg, Reply* reply);
  /// Returns nonzero when the client has answered the message (filled
  /// `reply` as it sees fit).
  virtual int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                                   const BlockMsg& msg, Reply* reply);

 private:
  friend class Exchange;  ///< delivers through the protected handlers
};

/// A set of post offices that deliver to each other. It must outlive its
/// offices. Destroying it leaves what it hosts or joins first (Leave).
class ZKUTIL_API Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Serves this exchange at `endpoint` to the processes that join it, until
  /// Leave. Returns false, and says why in `*error` (when not null), for an
  /// endpoint that is malformed, of the other platform, served by another
  /// process or that cannot be made. An exchange hosts or joins once, before
  /// its offices are used from other threads.
  bool Host(const char* endpoint, const ExchangeLimits& limits = {},
            std::string* error = nullptr);
  /// Joins the exchange hosted at `endpoint`: from now on every SendMsg on
  /// this exchange's offices is carried to the host. Connects once to check
  /// the endpoint and its host; returns false, saying why, when that fails.
  bool Join(const char* endpoint, const ExchangeLimits& limits = {},
            std::string* error = nullptr);
  /// Stops hosting (closes every connection, waits for the deliveries that
  /// run, removes the socket file) or joining (SendMsg then answers
  /// HostGone). Final; never call it from a handler of a carried message.
  void Leave();
  /// The endpoint served, as a joining process may give it (a tcp: host's
  /// with the port it took), or the one joined; empty before Host or Join.
  std::string Endpoint() const;
  /// What the host has seen; all zero on an exchange that does not host.
  HostStatistics Statistics() const;
  /// Has the host report its peers to `observer` (see PeerObserver) from
  /// Host to Leave; call it before Host. `observer` must outlive Leave,
  /// which waits for a call in progress and drops the events not yet
  /// delivered. Null observes nothing.
  void ObservePeers(PeerObserver* observer);
  /// The host's peers now, monitors not included, in the order they
  /// joined; none on an exchange that does not host.
  std::vector<PeerInfo> Peers() const;

 private:
  friend class PostOffice;
  /// Offers `msg` to the clients of the master office (the delivery rule
  /// above).
  Status DeliverToClients(const BlockMsg& msg, Reply* reply,
                          const ConnectionContext* context);

  struct State;
  State* state_;
};

/// A post office. The operations are virtual so that tests can record or
/// replace them.
class ZKUTIL_API PostOffice {
 public:
  /// An office on an exchange of its own. Both constructors throw
  /// std::bad_alloc, leaving nothing behind, when memory runs out.
  explicit PostOffice(PostOfficeRole officeRole);
  /// An office on `exchange`, which must outlive it.
  PostOffice(PostOfficeRole officeRole, Exchange& exchange);
  /// Detaches the clients still attached, as DetachClient does.
  virtual ~PostOffice();
  PostOffice(const PostOffice&) = delete;
  PostOffice& operator=(const PostOffice&) = delete;

  /// Adds `client` to the clients of this office. `cookie` is kept with it.
  /// Throws std::bad_alloc, attaching nothing, when memory runs out.
  virtual void AttachClient(Client* client, unsigned long cookie);
  /// Removes `client` once, and returns when no delivery to it runs on
  /// another thread (see the file comment); a client that the office does
  /// not hold is ignored. Throws nothing.
  virtual void DetachClient(Client* client);
  /// Delivers `msg` as the file comment says and returns how it went. An
  /// exception from a handler ends the delivery and passes through; when
  /// memory runs out, std::bad_alloc does, before any handler runs.
  virtual Status SendMsg(const BlockMsg& msg, Reply* reply,
                         const ConnectionContext* context);

  /// Number of clients attached to this office.
  int ClientCount() const;

  /// The office's role: Master makes it the exchange's master office while
  /// it is the first such; plain data (see the file's description).
  PostOfficeRole role;

 private:
  friend class Exchange;  ///< delivers to the clients of its master office
  struct State;
  State* state_;
};

/// One thing a monitor saw: a message that the host carried, with its
/// answer, or a peer that joined or left. A monitor's first records are
/// the peers present when it attached (PeerPresent, in the order they
/// joined), then PeersListed, then the rest. The pointers point into the
/// monitor's buffer and are valid until its next call.
struct MonitorRecord {
  /// What the record tells.
  enum class Kind : std::int32_t {
    Message = 1,      ///< a carried message and its answer
    PeerJoined = 2,   ///< a peer joined the host
    PeerLeft = 3,     ///< a peer left, for `cause`
    PeerPresent = 4,  ///< a peer present when the monitor attached
    /// The peers present at attach are all listed (no peer: all zero).
    PeersListed = 5,
  };
  Kind kind = Kind::Message;  ///< what the record tells
  /// Records that the host dropped for this monitor just before this one,
  /// because the monitor had not taken the earlier ones in time.
  std::uint32_t dropped = 0;
  unsigned char peer[16] = {};  ///< the peer (PeerInfo::identity)
  std::uint32_t processId = 0;  ///< its process; 0 where none is known
  /// Message: its name as the sender gave it, NUL-terminated here.
  char name[33] = {};
  const unsigned char* block = nullptr;  ///< Message: its bytes
  std::uint32_t blockLength = 0;         ///< bytes at `block`
  Status status = Status::Ok;            ///< Message: how its delivery went
  bool hasBlob = false;                  ///< Message: the reply had a blob
  const unsigned char* blob = nullptr;   ///< Message: the reply's blob
  std::uint32_t blobLength = 0;          ///< bytes at `blob`
  /// PeerLeft: why.
  PeerLeaveCause cause = PeerLeaveCause::Goodbye;
  /// The record as it came, so that it can be kept and read again
  /// (Monitor::OpenCapture): `frameLength` bytes.
  const unsigned char* frame = nullptr;
  std::size_t frameLength = 0;  ///< bytes at `frame`
};

/// Watches a host: receives a copy of every message the host carries and
/// of its peers' joins and leaves. It is introduced and admitted as any
/// joined process is (the host's user only), marked as a monitor, and
/// sends nothing. The host keeps a bounded queue for each monitor and
/// drops (and counts: MonitorRecord::dropped,
/// HostStatistics::monitorDrops) what the monitor does not take in time,
/// so that a slow monitor never slows the host. One thread reads; Detach
/// may come from any.
class ZKUTIL_API Monitor {
 public:
  Monitor();
  /// Detaches.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  /// Attaches to the host at `endpoint`, waiting for it as Join does
  /// (ExchangeLimits::joinWaitMilliseconds). False, saying why in
  /// `*error`, as Join.
  bool Attach(const char* endpoint, const ExchangeLimits& limits = {},
              std::string* error = nullptr);
  /// Reads the records that a monitor kept (the `frame` bytes of each, one
  /// after the other) from the file `path` instead. False, saying why,
  /// when it cannot be opened or is not a regular file (a FIFO, a socket,
  /// a device, a folder); the open never waits.
  bool OpenCapture(const char* path, std::string* error = nullptr);
  /// Reads one record that a monitor kept, from its `frame` bytes (`size`
  /// of them, as a capture of another format holds them), instead of
  /// waiting for one: the record's pointers then point into this
  /// monitor's buffer, valid until its next call. False, saying why, when
  /// the bytes are not exactly one record.
  bool Decode(const void* frame, std::size_t size, MonitorRecord& record,
              std::string* error = nullptr);
  /// Waits for the next record. False when there is none any more: the
  /// host went, Detach was called, the capture ended, or what came is not
  /// a record (`*error` says which, when not null).
  bool Next(MonitorRecord& record, std::string* error = nullptr);
  /// Ends the attachment, and a Next in progress; from any thread.
  void Detach();

 private:
  struct State;
  State* state_;
};

}  // namespace ZKIPC

#endif  // ZKUTIL_ZKIPC_H_
