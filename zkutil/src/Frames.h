// The frames that carry an exchange between processes.
//
//   frame   := hello | request | reply
//   hello   := 0x01 magic[4] version[2] maxBody[4] tokenLength[2]
//              token[tokenLength]
//   request := 0x02 id[4] name[32] length[4] bytes[length]
//   reply   := 0x03 id[4] status[4] hasBlob[1] length[4] bytes[length]
//
// All numbers are unsigned and little-endian; status is a ZKIPC::Status.
// magic is "ZKIP" (5A 4B 49 50) and version 1. A connection begins with
// one hello from each side, the joining one first; the host sends its own
// once it has admitted the peer. maxBody in a hello is the largest body its
// sender accepts: request bytes for a host, reply bytes for a joined
// process. The token (at most kMaxTokenLength bytes) is for transports that
// authenticate the peer; local transports send none.
//
// After the hellos the joined side sends requests and the host answers
// each with a reply of the same id. A request carries a block message: its
// 32 name bytes and its payload. A reply carries the outcome of the
// delivery and, when hasBlob is 1, the reply's blob (hasBlob 0 means no
// blob and requires length 0). A host sends only the statuses of a
// delivery: Ok, NoMaster, NoClient, Unanswered, TooLarge, HandlerFailed.
//
// FrameReader refuses a frame of an unknown kind, a hello of another magic
// or version or with a longer token, a reply with another status or
// hasBlob, and any length above its limit; it refuses a length before it
// allocates anything for the bytes. Which kinds may come when is the
// connection's business.
#ifndef ZKUTIL_SRC_FRAMES_H_
#define ZKUTIL_SRC_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZKUtil/ZKIPC.h"

namespace ZKIPC::Wire {

enum class FrameKind : std::uint8_t { Hello = 1, Request = 2, Reply = 3 };

inline constexpr unsigned char kMagic[4] = {0x5A, 0x4B, 0x49, 0x50};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kNameSize = 32;
inline constexpr std::size_t kMaxTokenLength = 256;

inline constexpr std::size_t kHelloFixedSize =
    1 + 4 + 2 + 4 + 2;  // kind, magic, version, maxBody, tokenLength
inline constexpr std::size_t kRequestFixedSize =
    1 + 4 + kNameSize + 4;  // kind, id, name, length
inline constexpr std::size_t kReplyFixedSize =
    1 + 4 + 4 + 1 + 4;  // kind, id, status, hasBlob, length
inline constexpr std::size_t kLargestFixedSize = kRequestFixedSize;

// Why a FrameReader refused what it read.
enum class FrameFault : std::uint8_t {
  None,
  UnknownKind,
  BadMagic,
  BadVersion,
  TokenTooLong,
  BadStatus,
  BadBlobFlag,  // hasBlob not 0 or 1, or 0 with a length
  TooLong,      // a length above the reader's limit
};

// One frame as read. The pointers point into the reader's buffer and stay
// valid until its next Space().
struct Frame {
  FrameKind kind = FrameKind::Hello;
  // hello
  std::uint16_t version = 0;
  std::uint32_t maxBody = 0;
  // request and reply
  std::uint32_t id = 0;
  const unsigned char* name = nullptr;  // request: kNameSize bytes
  Status status = Status::Ok;           // reply
  bool hasBlob = false;                 // reply
  // hello: the token; request: the payload; reply: the blob
  unsigned char* bytes = nullptr;
  std::size_t length = 0;
};

// Reads frames from a byte stream that arrives in pieces of any size. Its
// buffer grows only for a frame whose length it has accepted, doubling
// toward the frame's size as bytes come, so a peer that announces much and
// sends little holds little memory. Once it refused, it stays refused.
class FrameReader {
 public:
  // Accepts bodies of at most `maxBody` bytes.
  explicit FrameReader(std::uint32_t maxBody);

  enum class Result { Frame, NeedMore, Fault };

  // Where to put the next bytes: `size` (at least 1) bytes at `data`.
  // Moves the bytes not yet read to the front of the buffer, which ends
  // the life of every earlier Frame's pointers.
  struct Room {
    unsigned char* data;
    std::size_t size;
  };
  Room Space();
  // Takes `count` bytes written at the last Space().
  void Commit(std::size_t count);

  // The next whole frame, NeedMore when it is not whole yet, or Fault.
  Result Next(Frame& frame);

  FrameFault fault() const { return fault_; }
  // Bytes of a frame that is not whole yet are held.
  bool HasPartial() const { return end_ != start_; }
  std::size_t capacity() const { return capacity_; }

 private:
  Result Refuse(FrameFault fault);

  std::size_t maxBody_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte not yet read as a frame
  std::size_t end_ = 0;    // end of the bytes received
  std::size_t want_ = 0;   // bytes the current frame needs, once known
  FrameFault fault_ = FrameFault::None;
};

// Writers. The headers are written into arrays of exactly their size; the
// bytes follow them on the wire.
std::vector<unsigned char> EncodeHello(std::uint32_t maxBody,
                                       const unsigned char* token,
                                       std::size_t tokenLength);
void EncodeRequestHeader(unsigned char (&out)[kRequestFixedSize],
                         std::uint32_t id, const char* name,
                         std::uint32_t length);
void EncodeReplyHeader(unsigned char (&out)[kReplyFixedSize], std::uint32_t id,
                       Status status, bool hasBlob, std::uint32_t length);

// Whether a host may answer with `status`.
bool IsDeliveryStatus(std::uint32_t status);

}  // namespace ZKIPC::Wire

#endif  // ZKUTIL_SRC_FRAMES_H_
