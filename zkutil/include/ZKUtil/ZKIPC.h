// Messaging side of the utility library: block messages, replies, post
// offices and the clients that attach to them.
//
// This is an in-process stand-in. Post offices belong to an exchange, a set
// of offices in one process. A block message sent on any office of an
// exchange is offered to the clients attached to the exchange's master
// office (the first office whose `role` is Master when the message is
// sent), in the order in which they attached, until a handler answers it by
// returning nonzero. SendMsg returns when that is over.
//
// Thread safety: clients may attach, detach and send from any thread, and
// so may handlers, on any exchange. No lock of the exchange is held while a
// handler runs, so several handlers, of one client or of several, may run
// at once on different threads; a handler may also wait for other threads
// that send, attach or detach. How delivery keeps its promises without
// that lock:
//   - Each AttachClient makes a new attachment record; a message is
//     offered to the records of the moment it was sent, never to a client
//     found by its address. A record that was detached when its turn comes
//     is passed over, so a client attached later, even at the address of a
//     destroyed one, never receives a message sent before it attached.
//   - Each record counts the deliveries that run on it, and each thread
//     keeps the chain of deliveries it is running. DetachClient marks the
//     record detached, so that no delivery starts on it any more, and then
//     waits, on a condition variable that the end of each such delivery
//     signals, until no delivery on it runs on another thread. Once it has
//     returned, no delivery to that client runs or will start.
//   - A delivery running on the calling thread (the client detaching or
//     destroying itself in its own handler, or a handler deeper in the
//     same thread's stack detaching it) is never waited for: that delivery
//     ends with its handler, which must then not use what it destroyed.
// One thing remains to the caller: a detach waits for the client's
// handlers on other threads, so a handler must not wait for a thread that
// detaches the client that handler runs for, nor may two handlers detach
// each other's clients at once. The `role` field is plain data: change it
// only while no other thread uses the office.
#ifndef ZKUTIL_ZKIPC_H_
#define ZKUTIL_ZKIPC_H_

#include <cstdint>

#include "ZKUtil/Export.h"
#include "ZKUtil/Util.h"

class ConnectionContext;
class EventNotification;
class EventSender;

// The role of a post office. Any value other than these two names an office
// that receives but is not the master.
enum class PostOfficeRole : std::int32_t {
  Master = 1,
  Sender = 2,
};

// Receives the utility library's events. Holds one 32-bit value, which
// copying and assignment carry over unchanged.
class ZKUTIL_API EventReceiver {
 public:
  // May let an exception pass, so that the destructors of derived clients,
  // which may call into a post office that throws, can too.
  virtual ~EventReceiver() noexcept(false);

 protected:
  EventReceiver();
  EventReceiver(const EventReceiver&) = default;
  EventReceiver& operator=(const EventReceiver&) = default;

  // Returns 0: this stand-in raises no events.
  virtual int UponEventNotification(const EventNotification* event,
                                    EventSender* sender);

 private:
  [[maybe_unused]] std::uint32_t receiverTag_;  // the platform's; unused here
};

namespace ZKIPC {

class ConnectMsg;
class DisconnectMsg;
class StandardMsg;
class PostOffice;
class Reply;

// Outcome of PostOffice::SendMsg. Ok (0) means the reply holds an answer;
// any other value means there is nothing to read from it.
enum class Status : std::int32_t {
  Ok = 0,
  NoMaster = 1,    // the exchange has no master office
  NoClient = 2,    // no client is attached to the master office
  Unanswered = 3,  // every attached client declined the message
};

// A named message whose payload is one block of bytes. The message never
// owns or releases its payload.
class ZKUTIL_API BlockMsg {
 public:
  static constexpr int kMaxNameLength = 30;

  // Empty name, no payload, size 0.
  BlockMsg();

  // Copies at most 30 characters of `text`, zero-fills the rest of the
  // first 30 bytes and stores NUL at index 30. A null `text` gives an empty
  // name.
  void SetName(const char* text);

  char name[32];
  void* data;
  unsigned long size;
};

// The answer to a message: one blob of bytes, copied in by the answering
// side and owned by the reply.
class ZKUTIL_API Reply {
 public:
  Reply();
  virtual ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Returns the blob at `index` (only index 0 exists) and sets `*size` to
  // its true length in bytes. Without a blob: null, and `*size` 0. The
  // pointer stays valid until the blob is replaced or the reply destroyed.
  void* BlobVal(unsigned int* size, int index) const;

  // Replaces the blob with a copy of `length` bytes at `bytes` (which may be
  // null when `length` is 0, and may lie inside the blob it replaces).
  // Returns false, and leaves the reply without a blob, when memory runs
  // out.
  bool SetBlob(const void* bytes, unsigned int length);

 private:
  unsigned char* blob_;
  unsigned int blobLength_;
};

// A party that attaches to a post office and receives its messages through
// the handlers below. The defaults decline everything by returning 0.
class ZKUTIL_API Client : public EventReceiver {
 public:
  ~Client() noexcept(false) override;

 protected:
  Client();
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  virtual int ZKIPC_OnConnect(const ConnectionContext* context,
                              const ConnectMsg& msg);
  virtual int ZKIPC_OnDisconnect(const ConnectionContext* context,
                                 const DisconnectMsg& msg);
  virtual int ZKIPC_OnStandardMessage(const ConnectionContext* context,
                                      const StandardMsg& msg, Reply* reply);
  // Returns nonzero when the client has answered the message (filled
  // `reply` as it sees fit).
  virtual int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                                   const BlockMsg& msg, Reply* reply);

 private:
  friend class PostOffice;  // delivers through the protected handlers
};

// A set of post offices that deliver to each other. It must outlive its
// offices.
class ZKUTIL_API Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  friend class PostOffice;
  struct State;
  State* state_;
};

// A post office. The operations are virtual so that tests can record or
// replace them.
class ZKUTIL_API PostOffice {
 public:
  // An office on an exchange of its own. Both constructors throw
  // std::bad_alloc, leaving nothing behind, when memory runs out.
  explicit PostOffice(PostOfficeRole officeRole);
  // An office on `exchange`, which must outlive it.
  PostOffice(PostOfficeRole officeRole, Exchange& exchange);
  // Detaches the clients still attached, as DetachClient does.
  virtual ~PostOffice();
  PostOffice(const PostOffice&) = delete;
  PostOffice& operator=(const PostOffice&) = delete;

  // Adds `client` to the clients of this office. `cookie` is kept with it.
  // Throws std::bad_alloc, attaching nothing, when memory runs out.
  virtual void AttachClient(Client* client, unsigned long cookie);
  // Removes `client` once, and returns when no delivery to it runs on
  // another thread (see the file comment); a client that the office does
  // not hold is ignored. Throws nothing.
  virtual void DetachClient(Client* client);
  // Delivers `msg` as the file comment says and returns how it went. An
  // exception from a handler ends the delivery and passes through; when
  // memory runs out, std::bad_alloc does, before any handler runs.
  virtual Status SendMsg(const BlockMsg& msg, Reply* reply,
                         const ConnectionContext* context);

  // Number of clients attached to this office.
  int ClientCount() const;

  PostOfficeRole role;

 private:
  struct State;
  State* state_;
};

}  // namespace ZKIPC

#endif  // ZKUTIL_ZKIPC_H_
