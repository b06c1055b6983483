// The frames that carry an exchange between processes.
//
//   frame   := hello | request | reply | proof | verdict | goodbye
//              | copy | event | beat
//   hello   := 0x01 magic[4] version[2] maxBody[4] flags[4] peer[16]
//              nonce[16] proofLength[1] proof[proofLength]
//   request := 0x02 id[4] name[32] length[4] bytes[length]
//   reply   := 0x03 id[4] status[4] hasBlob[1] length[4] bytes[length]
//   proof   := 0x04 proofLength[1] proof[proofLength]
//   verdict := 0x05 magic[4] version[2] outcome[4]
//   goodbye := 0x06
//   copy    := 0x07 dropped[4] peer[16] process[4] name[32] status[4]
//              hasBlob[1] length[4] blobLength[4] bytes[length]
//              blob[blobLength]
//   event   := 0x08 dropped[4] peer[16] process[4] what[1] cause[1]
//   beat    := 0x09
//
// All numbers are unsigned and little-endian; status is a ZKIPC::Status,
// outcome a Verdict. magic is "ZKIP" (5A 4B 49 50) and version 2: the
// goodbye, copy, event and beat frames, the monitor flag and the joining
// side's proof in its hello came while no peer of version 2 had been
// released, so they did not make a version of their own. flags holds
// kMonitorFlag or nothing; a hello with any other bit is refused.
//
// The introduction, on every transport:
//   1. the joining side sends its hello: the largest reply body it takes
//      (maxBody), its flags, the identity of its exchange (peer, random and
//      fixed for the exchange's life), a fresh random nonce and, where the
//      transport authenticates by a shared secret, its proof of the secret
//      over this hello alone (else no proof). A host refuses a hello whose
//      proof does not hold at once, so that introductions without the
//      secret cost it little and never take the place of one that holds
//      it; as a recorded hello would hold again, this proof admits nothing
//      by itself;
//   2. the host answers with its own hello: the largest request body it
//      takes, its identity, a fresh nonce and, where the transport
//      authenticates by a shared secret, its proof of the secret (else no
//      proof); a host refuses a hello of another version or of a peer the
//      system names as another user with a verdict;
//   3. the joining side checks the host's proof (a host without it is sent
//      nothing more) and sends its own proof (empty where the transport
//      needs none);
//   4. the host checks it and sends its verdict: Admitted, or why not,
//      after which it closes the connection.
// A proof is an HMAC over both hellos (Transcript) and the prover's role,
// so a recorded introduction is worth nothing on a new connection: the
// other side's nonce differs. The proof in a joining side's hello is one
// over that hello and an empty host's, for the role "joining side's
// hello". Only the verdict keeps its layout from one
// version to the next, so that a peer of another version learns why it is
// refused.
//
// After the verdict the joining side sends requests and the host answers
// each with a reply of the same id. A request carries a block message: its
// 32 name bytes and its payload. A reply carries the outcome of the
// delivery and, when hasBlob is 1, the reply's blob (hasBlob 0 means no
// blob and requires length 0). A host sends only the statuses of a
// delivery: Ok, NoMaster, NoClient, Unanswered, TooLarge, HandlerFailed.
//
// A joined exchange that leaves says goodbye on one of its connections,
// so that the host knows at once that the peer is gone, not just that
// connection. A monitor (kMonitorFlag in its hello) sends no requests: the
// host sends it a copy of each message it carried (the request's name,
// bytes and sender, the reply's status and blob) and an event for each
// peer that joined (what 1, cause 0) or left (what 2, cause a
// ZKIPC::PeerLeaveCause). At its admission, before anything else, it sends
// an event for each peer present then (what 3, cause 0) and one that ends
// that list (what 4, cause 0, peer and process 0), so that a monitor that
// attached late knows whom the host serves. dropped counts the frames the host
// dropped for that monitor just before this one, as the monitor did not take
// them in time. A copy's length and blobLength together stay within the
// monitor's maxBody.
//
// Heartbeats: a side that has sent nothing on an admitted connection for
// ExchangeLimits::heartbeatMilliseconds while the other may be waiting
// for it sends a beat, which asks for no answer: the joining side on each
// connection that sits idle in its pool, and on a monitor's; the host on
// each connection whose message it is delivering or holding back for room,
// and on the others of an event loop that a delivery holds up. Each side
// takes a connection that carried nothing for
// heartbeatTimeoutMilliseconds, while it waited for the other, as gone.
// A beat may come between any two frames after the verdict.
//
// FrameReader refuses a frame of an unknown kind, a hello of another magic
// or version or with a flag outside kKnownFlags, a proof longer than
// kMaxProofLength, a reply or copy with another status or hasBlob, an event of
// another what or cause, a verdict of another magic or outcome, and any length
// above its limit; it refuses a length before it allocates anything for the
// bytes. Which kinds may come when is the connection's business.
#ifndef ZKUTIL_SRC_FRAMES_H_
#define ZKUTIL_SRC_FRAMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Wire {

enum class FrameKind : std::uint8_t {
  Hello = 1,
  Request = 2,
  Reply = 3,
  Proof = 4,
  Verdict = 5,
  Goodbye = 6,
  Copy = 7,
  Event = 8,
  Beat = 9,
};

// What an event frame tells.
enum class PeerEventKind : std::uint8_t {
  Joined = 1,
  Left = 2,
  Present = 3,  // present when the monitor attached
  Listed = 4,   // the peers present then are all listed
};

// The hello of a monitor.
inline constexpr std::uint32_t kMonitorFlag = 1;
// Every flag a hello may hold.
inline constexpr std::uint32_t kKnownFlags = kMonitorFlag;

// How a host ends an introduction.
enum class Verdict : std::uint32_t {
  Admitted = 0,
  OtherVersion = 1,  // the hello was of another version
  OtherUser = 2,     // the system names the peer as another user
  WrongProof = 3,    // the proof of the secret did not hold
  Full = 4,          // the host admits no more connections now
};

inline constexpr unsigned char kMagic[4] = {0x5A, 0x4B, 0x49, 0x50};
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::size_t kNameSize = 32;
inline constexpr std::size_t kIdentitySize = 16;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kMaxProofLength = 64;

using Identity = std::array<unsigned char, kIdentitySize>;
using Nonce = std::array<unsigned char, kNonceSize>;

inline constexpr std::size_t kHelloFixedSize =
    1 + 4 + 2 + 4 + 4 + kIdentitySize + kNonceSize +
    1;  // kind, magic, version, maxBody, flags, peer, nonce, proofLength
// Enough of a hello to tell its version, whatever the version.
inline constexpr std::size_t kHelloVersionSize = 1 + 4 + 2;
inline constexpr std::size_t kRequestFixedSize =
    1 + 4 + kNameSize + 4;  // kind, id, name, length
inline constexpr std::size_t kReplyFixedSize =
    1 + 4 + 4 + 1 + 4;  // kind, id, status, hasBlob, length
inline constexpr std::size_t kProofFixedSize = 1 + 1;  // kind, proofLength
inline constexpr std::size_t kVerdictSize =
    1 + 4 + 2 + 4;                              // kind, magic, version, outcome
inline constexpr std::size_t kGoodbyeSize = 1;  // kind
inline constexpr std::size_t kCopyFixedSize =
    1 + 4 + kIdentitySize + 4 + kNameSize + 4 + 1 + 4 +
    4;  // kind, dropped, peer, process, name, status, hasBlob, length,
        // blobLength
inline constexpr std::size_t kEventSize =
    1 + 4 + kIdentitySize + 4 + 1 +
    1;  // kind, dropped, peer, process, what, cause
inline constexpr std::size_t kBeatSize = 1;  // kind
inline constexpr std::size_t kLargestFixedSize = kCopyFixedSize;

// Why a FrameReader refused what it read.
enum class FrameFault : std::uint8_t {
  None,
  UnknownKind,
  BadMagic,
  BadVersion,  // a hello of another version: otherVersion() says which
  BadFlags,    // a hello with a flag outside kKnownFlags
  ProofTooLong,
  BadStatus,
  BadBlobFlag,  // hasBlob not 0 or 1, or 0 with a length
  BadOutcome,   // a verdict the reader does not know
  BadEvent,     // an event's what or cause that the reader does not know
  TooLong,      // a length above the reader's limit
};

// One frame as read. The pointers point into the reader's buffer and stay
// valid until its next Space().
struct Frame {
  FrameKind kind = FrameKind::Hello;
  // hello
  std::uint32_t maxBody = 0;
  std::uint32_t flags = 0;
  const unsigned char* peer = nullptr;   // kIdentitySize bytes
  const unsigned char* nonce = nullptr;  // kNonceSize bytes
  // verdict: the sender's version and its outcome
  std::uint16_t version = 0;
  Verdict verdict = Verdict::Admitted;
  // request and reply
  std::uint32_t id = 0;
  const unsigned char* name = nullptr;  // request, copy: kNameSize bytes
  Status status = Status::Ok;           // reply, copy
  bool hasBlob = false;                 // reply, copy
  // hello and proof: the proof; request, copy: the payload; reply: the
  // blob
  unsigned char* bytes = nullptr;
  std::size_t length = 0;
  // copy and event: peer as in a hello, and the sender's process (0 where
  // the system names none)
  std::uint32_t dropped = 0;
  std::uint32_t processId = 0;
  const unsigned char* blob = nullptr;  // copy: the reply's blob
  std::size_t blobLength = 0;
  PeerEventKind event = PeerEventKind::Joined;  // event
  std::uint8_t cause = 0;                       // event
  // The whole frame as it came.
  const unsigned char* start = nullptr;
  std::size_t size = 0;
};

// A hello's fields, as sent or as read.
struct Hello {
  std::uint32_t maxBody = 0;
  std::uint32_t flags = 0;
  Identity peer{};
  Nonce nonce{};

  static Hello Of(const Frame& frame);
};

// What each side proves its secret over: both hellos, in the order they
// were sent.
struct Transcript {
  Hello joining;
  Hello host;

  // The bytes to authenticate for `role` ("host" or "join").
  std::vector<unsigned char> Bytes(const char* role) const;
};

// A block of a reader's buffer. A small one comes from the heap, a large
// one straight from the system's pages (Pages.h): it grows without a copy
// where the system can move pages, and goes back to the system when it is
// let go, where the heap would keep the pages of every smaller buffer that
// a frame grew through.
class Block {
 public:
  Block() = default;
  ~Block() { Release(); }
  Block(Block&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Block& operator=(Block&& other) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // A new block of `size` bytes; an empty one when there is no memory.
  static Block Allocate(std::size_t size);
  // Grows the block to `size` bytes (more than it has) with its first
  // `kept` bytes in place; false, and the block as it was, when there is
  // no memory.
  bool Grow(std::size_t size, std::size_t kept);

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // The size from which a block is the system's pages.
  static constexpr std::size_t kPagesFrom = std::size_t{128} * 1024;

 private:
  void Release();

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where a FrameReader takes its buffers from and gives them back to: a
// host bounds the memory of all its connections together through it. A
// reader reserves room for all of a large frame before it grows for it,
// so that a frame under way never waits for memory that frames under way
// elsewhere hold; its buffer then grows within the reservation.
class FrameMemory {
 public:
  FrameMemory() = default;
  virtual ~FrameMemory() = default;
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;

  // Room for `size` more bytes of large frames: true when it is held for
  // the reader from now on (until Unreserve), false when there is none
  // now.
  virtual bool Reserve(std::size_t size) = 0;
  virtual void Unreserve(std::size_t size) = 0;
  // A block of `atLeast` to `atMost` bytes that is held already (given to
  // Keep before), so that taking it costs no new memory; none (size 0)
  // when there is no such block.
  virtual Block Reuse(std::size_t atLeast, std::size_t atMost) = 0;
  // A new block of exactly `size` bytes; none when the system has no
  // memory.
  virtual Block Allocate(std::size_t size) = 0;
  // Block::Grow, for a block that came from here.
  virtual bool Grow(Block& block, std::size_t size, std::size_t kept) = 0;
  // Takes back a block: Free lets it go, Keep offers it to Reuse.
  virtual void Free(Block block) = 0;
  virtual void Keep(Block block) = 0;
};

// Reads frames from a byte stream that arrives in pieces of any size. Its
// buffer grows only for a frame whose length it has accepted and only with
// the bytes that came (to at most twice what it holds), so a peer that
// announces much and sends little holds little memory; a block that is
// held already (FrameMemory::Reuse) may take the whole frame at once. Once
// it refused, it stays refused.
class FrameReader {
 public:
  // Accepts bodies of at most `maxBody` bytes. Without `memory` it
  // allocates on its own, and Trim lets a large buffer go; with it, Trim
  // gives every buffer above kKeptCapacity back to it.
  explicit FrameReader(std::uint32_t maxBody, FrameMemory* memory = nullptr);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  enum class Result { Frame, NeedMore, Fault };

  // Where to put the next bytes: `size` bytes at `data`, at least 1, or
  // none (size 0) when the reader needs more memory than its FrameMemory
  // gives now: ask again later. Moves the bytes not yet read to the front
  // of the buffer, which ends the life of every earlier Frame's pointers.
  struct Room {
    unsigned char* data;
    std::size_t size;
  };
  Room Space();
  // Takes `count` bytes written at the last Space().
  void Commit(std::size_t count);

  // The next whole frame, NeedMore when it is not whole yet, or Fault.
  Result Next(Frame& frame);

  // Once it holds no bytes: gives its buffer back if it is above the size
  // that a reader keeps while it waits, and its reservation.
  void Trim();
  // Gives everything back, the bytes held too; the next frame starts on
  // an empty buffer.
  void Clear();
  // Lowers the limit on bodies (once the peer's introduction says what it
  // sends, or to none but the introduction's before it).
  void Limit(std::uint32_t maxBody);

  FrameFault fault() const { return fault_; }
  // With BadVersion: the version of the refused hello.
  std::uint16_t otherVersion() const { return otherVersion_; }
  // Bytes of a frame that is not whole yet are held.
  bool HasPartial() const { return end_ != start_; }
  // The bytes that the frame being read still needs, once Next has told
  // its size (or that of its fixed part); 0 between frames.
  std::size_t Missing() const {
    const std::size_t held = end_ - start_;
    return want_ > held ? want_ - held : 0;
  }
  std::size_t capacity() const { return buffer_.size(); }

  // The largest body whose frame a FrameMemory of `budget` bytes can give
  // room for.
  static std::size_t LargestBodyWithin(std::size_t budget);

  // The buffer a reader begins with, and the largest it keeps while it
  // waits for the next frame.
  static constexpr std::size_t kFirstCapacity = 256;
  static constexpr std::size_t kKeptCapacity = std::size_t{16} * 1024;

 private:
  Result Refuse(FrameFault fault);
  // A buffer of at least `needed` bytes for the frame being read, with the
  // bytes held moved to its front; false when the memory gave none.
  bool Grow(std::size_t needed);
  // Lets the buffer go: kept for reuse when `keep` and it is large.
  void Drop(bool keep);

  // Reservations are made in steps of this, so that a kept block serves
  // frames of a size near its own.
  static constexpr std::size_t kReservationStep = std::size_t{64} * 1024;

  std::size_t maxBody_;
  FrameMemory* memory_;
  Block buffer_;
  std::size_t reserved_ = 0;  // held by memory_ for the frames being read
  std::size_t start_ = 0;     // first byte not yet read as a frame
  std::size_t end_ = 0;       // end of the bytes received
  std::size_t want_ = 0;      // bytes the current frame needs, once known
  FrameFault fault_ = FrameFault::None;
  std::uint16_t otherVersion_ = 0;
};

// How PullFrame ended: with a whole frame, a refused one (the reader's
// fault() says why), no memory for the next bytes, or the end of what
// `read` gives.
enum class Pulled { Frame, Fault, NoRoom, Ended };

// The one loop of every reader that pulls its bytes, blocking or not: the
// next whole frame of `reader`, with beats passed over when `passBeats`,
// reading into the reader's room with `read(data, size)` whenever it needs
// more. `read` puts at most `size` bytes at `data` and answers how many; 0
// ends the loop (the source ended, failed or, for a read that does not
// wait, has nothing now; its caller knows which).
template <class Read>
Pulled PullFrame(FrameReader& reader, Frame& frame, bool passBeats,
                 Read&& read) {
  for (;;) {
    switch (reader.Next(frame)) {
      case FrameReader::Result::Frame:
        if (passBeats && frame.kind == FrameKind::Beat) continue;
        return Pulled::Frame;
      case FrameReader::Result::Fault:
        return Pulled::Fault;
      case FrameReader::Result::NeedMore:
        break;
    }
    const FrameReader::Room room = reader.Space();
    if (room.size == 0) return Pulled::NoRoom;
    const std::size_t count = read(room.data, room.size);
    if (count == 0) return Pulled::Ended;
    reader.Commit(count);
  }
}

// Writes frames: each as one or two buffers (first, second) to go out in
// that order. A small payload is copied behind its header, so that a
// transport that cannot gather writes the frame in one call; a large one
// stays where it is and goes as the second buffer.
class FrameWriter {
 public:
  FrameWriter() = default;
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  ~FrameWriter() = default;

  void SetHello(const Hello& hello, const unsigned char* proof,
                std::size_t proofLength);
  void SetRequest(std::uint32_t id, const char* name, const void* payload,
                  std::uint32_t length);
  void SetReply(std::uint32_t id, Status status, bool hasBlob, const void* blob,
                std::uint32_t length);
  void SetProof(const unsigned char* proof, std::size_t proofLength);
  void SetVerdict(Verdict verdict);
  void SetGoodbye();
  void SetBeat();

  const unsigned char* first() const { return out_.data(); }
  std::size_t firstSize() const { return out_.size(); }
  const void* second() const { return second_; }
  std::size_t secondSize() const { return secondSize_; }
  // The frame's bytes as one vector (tests, hand-made peers).
  std::vector<unsigned char> Bytes() const;

  // Payloads up to this size are copied behind their header.
  static constexpr std::size_t kCoalesceLimit = std::size_t{16} * 1024;

 private:
  void Body(const void* bytes, std::size_t length);

  std::vector<unsigned char> out_;
  const void* second_ = nullptr;
  std::size_t secondSize_ = 0;
};

// Whether a host may answer with `status`.
bool IsDeliveryStatus(std::uint32_t status);

// The fixed part of a copy frame, for `dropped` 0 (PatchDropped sets it
// once the frame is queued); the bytes and the blob follow it.
void PutCopyHeader(unsigned char* out, const Identity& peer,
                   std::uint32_t processId, const unsigned char* name,
                   Status status, bool hasBlob, std::uint32_t length,
                   std::uint32_t blobLength);
// An event frame, for `dropped` 0.
void PutEvent(unsigned char* out, const Identity& peer, std::uint32_t processId,
              PeerEventKind what, std::uint8_t cause);
// Sets the dropped field of the copy or event frame at `frame`.
void PatchDropped(unsigned char* frame, std::uint32_t dropped);

}  // namespace ZKIPC::Wire

#endif  // ZKUTIL_SRC_FRAMES_H_
