/*
 * Turns received bytes into checked frames and builds frames for sending. A reading caller loops
 * over Space, Commit and Next: Space finds room in one Block, Commit records what arrived, and
 * Next parses from the first unread byte and says through want_ how much the frame still needs.
 * Lengths are checked against the limit before want_ takes them, so a refused length never makes
 * the buffer grow. The writing side fills a header in the same field order that the Read functions
 * expect and either copies the payload behind it or refers to the caller's memory. PutHello serves
 * both the wire and the bytes that proofs cover, so both change together.
 */
#include "Frames.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "Pages.h"
#include "WireCoding.h"

namespace ZKIPC::Wire {

namespace {

// Without a FrameMemory, the largest buffer a reader keeps once empty, so
// that one large frame does not pin its memory.
constexpr std::size_t kKeptOnItsOwn = std::size_t{256} * 1024;

// A frame's whole size must fit size_t on a 32-bit target too.
std::size_t BodyLimit(std::uint32_t maxBody) {
  // With this cap the sum of fixed part and body in Next cannot wrap: on a 32-bit target a maxBody
  // of 0xFFFFFFFF is cut by the 70 bytes of a copy's fixed part, on a 64-bit one it stays as it
  // is.
  return std::min<std::size_t>(
      maxBody, std::numeric_limits<std::size_t>::max() - kLargestFixedSize);
}

// Relies on the outcomes running without a gap from 0 to Full; a new last outcome has to replace
// Full here, or readers refuse it.
bool IsVerdict(std::uint32_t outcome) {
  return outcome <= static_cast<std::uint32_t>(Verdict::Full);
}

// Only a peer that left has a cause, one of the causes.
bool IsEvent(std::uint8_t what, std::uint8_t cause) {
  // `what` comes straight from the wire. A value that matches no case leaves the switch and is
  // refused below; there is no default, so that a compiler can warn of a kind left out.
  switch (static_cast<PeerEventKind>(what)) {
    case PeerEventKind::Joined:
    case PeerEventKind::Present:
    case PeerEventKind::Listed:
      return cause == 0;
    case PeerEventKind::Left:
      return cause >= static_cast<std::uint8_t>(PeerLeaveCause::Goodbye) &&
             cause <= static_cast<std::uint8_t>(PeerLeaveCause::ProcessGone);
  }
  return false;
}

// The size of the fixed part of a frame of `kind` of which `held` bytes
// have come; 0 for a kind there is none of.
std::size_t FixedSize(FrameKind kind, std::size_t held) {
  switch (kind) {
    case FrameKind::Hello:
      // Its version decides the rest of its layout.
      return held < kHelloVersionSize ? kHelloVersionSize : kHelloFixedSize;
    case FrameKind::Request:
      return kRequestFixedSize;
    case FrameKind::Reply:
      return kReplyFixedSize;
    case FrameKind::Proof:
      return kProofFixedSize;
    case FrameKind::Verdict:
      return kVerdictSize;
    case FrameKind::Goodbye:
      return kGoodbyeSize;
    case FrameKind::Copy:
      return kCopyFixedSize;
    case FrameKind::Event:
      return kEventSize;
    case FrameKind::Beat:
      return kBeatSize;
  }
  // The byte was cast to FrameKind unchecked, which is valid for an enum with a fixed underlying
  // type; an unknown one ends here, and Next takes the 0 as UnknownKind.
  return 0;
}

FrameFault ReadHello(Cursor& cursor, Frame& read, std::size_t& length) {
  const unsigned char* skipped = nullptr;
  std::uint8_t proofLength = 0;
  cursor.ReadBytes(sizeof kMagic + 2, skipped);  // checked by the caller
  // Next has refused every other version by now, so the constant equals what was on the wire.
  read.version = kVersion;
  cursor.ReadU32(read.maxBody);
  cursor.ReadU32(read.flags);
  cursor.ReadBytes(kIdentitySize, read.peer);
  cursor.ReadBytes(kNonceSize, read.nonce);
  cursor.ReadU8(proofLength);
  if ((read.flags & ~kKnownFlags) != 0) return FrameFault::BadFlags;
  if (proofLength > kMaxProofLength) return FrameFault::ProofTooLong;
  length = proofLength;
  return FrameFault::None;
}

FrameFault ReadReply(Cursor& cursor, std::size_t maxBody, Frame& read,
                     std::size_t& length) {
  std::uint32_t status = 0;
  std::uint8_t hasBlob = 0;
  std::uint32_t bodyLength = 0;
  cursor.ReadU32(read.id);
  cursor.ReadU32(status);
  cursor.ReadU8(hasBlob);
  cursor.ReadU32(bodyLength);
  if (!IsDeliveryStatus(status)) return FrameFault::BadStatus;
  // A blob of length 0 with hasBlob 1 is valid and differs from no blob at all; only hasBlob 0
  // with a length contradicts itself.
  if (hasBlob > 1 || (hasBlob == 0 && bodyLength != 0)) {
    return FrameFault::BadBlobFlag;
  }
  if (bodyLength > maxBody) return FrameFault::TooLong;
  read.status = static_cast<Status>(status);
  read.hasBlob = hasBlob == 1;
  length = bodyLength;
  return FrameFault::None;
}

FrameFault ReadVerdict(Cursor& cursor, Frame& read) {
  // Of any version: this layout never changes.
  const unsigned char* magic = nullptr;
  std::uint32_t outcome = 0;
  if (!cursor.ReadBytes(sizeof kMagic, magic) ||
      std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    return FrameFault::BadMagic;
  }
  // Recorded but not compared with kVersion, so that a refusal from a host of another version
  // still gets through to the caller.
  cursor.ReadU16(read.version);
  cursor.ReadU32(outcome);
  if (!IsVerdict(outcome)) return FrameFault::BadOutcome;
  read.verdict = static_cast<Verdict>(outcome);
  return FrameFault::None;
}

// The fixed part of a copy frame after its kind, checked (bodies of at
// most `maxBody` together); `length` is what follows it.
FrameFault ReadCopy(Cursor& cursor, std::size_t maxBody, Frame& read,
                    std::size_t& length) {
  std::uint32_t status = 0;
  std::uint8_t hasBlob = 0;
  std::uint32_t bodyLength = 0;
  std::uint32_t blobLength = 0;
  cursor.ReadU32(read.dropped);
  cursor.ReadBytes(kIdentitySize, read.peer);
  cursor.ReadU32(read.processId);
  cursor.ReadBytes(kNameSize, read.name);
  cursor.ReadU32(status);
  cursor.ReadU8(hasBlob);
  cursor.ReadU32(bodyLength);
  cursor.ReadU32(blobLength);
  if (!IsDeliveryStatus(status)) return FrameFault::BadStatus;
  // The flag speaks for the reply's blob alone; the request's bytes may have a length whatever it
  // says.
  if (hasBlob > 1 || (hasBlob == 0 && blobLength != 0)) {
    return FrameFault::BadBlobFlag;
  }
  // Together within the limit, written so that nothing wraps.
  if (bodyLength > maxBody || blobLength > maxBody - bodyLength) {
    // With a maxBody of 100, a body of 60 leaves 40: a blob of 40 is taken, one of 41 ends here.
    return FrameFault::TooLong;
  }
  read.status = static_cast<Status>(status);
  read.hasBlob = hasBlob == 1;
  read.blobLength = blobLength;
  // One length for both parts, so that Next waits for the whole frame; it splits them again with
  // blobLength.
  length = std::size_t{bodyLength} + blobLength;
  return FrameFault::None;
}

// An event frame after its kind, checked.
FrameFault ReadEvent(Cursor& cursor, Frame& read) {
  std::uint8_t what = 0;
  cursor.ReadU32(read.dropped);
  cursor.ReadBytes(kIdentitySize, read.peer);
  cursor.ReadU32(read.processId);
  cursor.ReadU8(what);
  cursor.ReadU8(read.cause);
  if (!IsEvent(what, read.cause)) return FrameFault::BadEvent;
  read.event = static_cast<PeerEventKind>(what);
  return FrameFault::None;
}

// Reads the fixed part of a frame, all `fixed` bytes of it at `at`, into
// `read`, and the length of its bytes.
FrameFault ReadFixed(const unsigned char* at, std::size_t fixed,
                     std::size_t maxBody, Frame& read, std::size_t& length) {
  // The cursor covers just the fixed part, which Next has seen arrive in full. The kinds' field
  // sizes add up to it, which is why most reads below go unchecked: a hello's are 1 + 6 + 4 + 4 +
  // 16 + 16 + 1 = 48.
  Cursor cursor(at, fixed);
  std::uint8_t kind = 0;
  cursor.ReadU8(kind);
  read.kind = static_cast<FrameKind>(kind);
  switch (read.kind) {
    case FrameKind::Hello:
      return ReadHello(cursor, read, length);
    case FrameKind::Request: {
      std::uint32_t bodyLength = 0;
      cursor.ReadU32(read.id);
      cursor.ReadBytes(kNameSize, read.name);
      cursor.ReadU32(bodyLength);
      if (bodyLength > maxBody) return FrameFault::TooLong;
      length = bodyLength;
      return FrameFault::None;
    }
    case FrameKind::Reply:
      return ReadReply(cursor, maxBody, read, length);
    case FrameKind::Proof: {
      std::uint8_t proofLength = 0;
      cursor.ReadU8(proofLength);
      if (proofLength > kMaxProofLength) return FrameFault::ProofTooLong;
      length = proofLength;
      return FrameFault::None;
    }
    // Kinds without a variable part leave `length` alone, so it must be 0 on entry, as Next sets
    // it.
    case FrameKind::Verdict:
      return ReadVerdict(cursor, read);
    case FrameKind::Goodbye:
      return FrameFault::None;
    case FrameKind::Copy:
      return ReadCopy(cursor, maxBody, read, length);
    case FrameKind::Event:
      return ReadEvent(cursor, read);
    case FrameKind::Beat:
      return FrameFault::None;
  }
  return FrameFault::UnknownKind;
}

// Appends the 40 bytes (4 + 4 + 16 + 16) that a hello frame and a Transcript have in common. The
// order must match ReadHello, and a change here also changes what both sides' proofs are computed
// over.
void PutHello(std::vector<unsigned char>& out, const Hello& hello) {
  unsigned char fields[4 + 4];
  EncodeFixed32(fields, hello.maxBody);
  EncodeFixed32(fields + 4, hello.flags);
  out.insert(out.end(), fields, fields + sizeof fields);
  out.insert(out.end(), hello.peer.begin(), hello.peer.end());
  out.insert(out.end(), hello.nonce.begin(), hello.nonce.end());
}

}  // namespace

Block& Block::operator=(Block&& other) noexcept {
  // On a self-move, Release would free the very memory that is then taken over.
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Block Block::Allocate(std::size_t size) {
  Block block;
  block.data_ = static_cast<unsigned char*>(
      size >= kPagesFrom ? AllocatePages(size)
                         : ::operator new(size, std::nothrow));
  // size_ stays 0 on failure, so callers test size() and need no other error sign.
  if (block.data_ != nullptr) block.size_ = size;
  return block;
}

bool Block::Grow(std::size_t size, std::size_t kept) {
  if (size_ >= kPagesFrom) {
    void* grown = GrowPages(data_, size_, size, kept);
    if (grown == nullptr) return false;
    data_ = static_cast<unsigned char*>(grown);
    size_ = size;
    return true;
  }
  // A heap block may pass kPagesFrom here: from 100 KiB to 200 KiB, Allocate takes pages, the
  // bytes are copied, and the move assignment below frees the old heap memory. Until that
  // assignment the block is untouched, so a failed allocation loses nothing.
  Block bigger = Allocate(size);
  if (bigger.size_ == 0) return false;
  // An empty block has a null data_, which memcpy must not be given even for 0 bytes.
  if (kept != 0) std::memcpy(bigger.data_, data_, kept);
  *this = std::move(bigger);
  return true;
}

void Block::Release() {
  if (data_ == nullptr) return;
  // No flag records where the memory came from; size_ is held against the same threshold as in
  // Allocate.
  if (size_ >= kPagesFrom) {
    FreePages(data_, size_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

// ReadReply and ReadCopy accept just these, so a status added to ZKIPC::Status is refused as
// BadStatus until it is listed here. FrameWriter::SetReply does not check; a host that sends
// another status has its reply refused by the reader.
bool IsDeliveryStatus(std::uint32_t status) {
  switch (static_cast<Status>(status)) {
    case Status::Ok:
    case Status::NoMaster:
    case Status::NoClient:
    case Status::Unanswered:
    case Status::TooLarge:
    case Status::HandlerFailed:
      return true;
    default:
      return false;
  }
}

// Takes a frame read as a hello: for other kinds `nonce` is null. The identity and nonce are
// copied, so the result outlives the reader's buffer.
Hello Hello::Of(const Frame& frame) {
  Hello hello;
  hello.maxBody = frame.maxBody;
  hello.flags = frame.flags;
  std::memcpy(hello.peer.data(), frame.peer, kIdentitySize);
  std::memcpy(hello.nonce.data(), frame.nonce, kNonceSize);
  return hello;
}

// The zero byte ends the label, the one part of varying length; two hellos of 40 bytes follow. For
// the role "host" that makes 48 + 1 + 80 = 129 bytes. As the role is in the label, the two sides
// authenticate different bytes, and one side's proof does not hold as the other's.
std::vector<unsigned char> Transcript::Bytes(const char* role) const {
  const std::string label = std::string("ZKIPC introduction, version ") +
                            std::to_string(kVersion) + ", proof of the " + role;
  std::vector<unsigned char> out(label.begin(), label.end());
  out.push_back(0);
  PutHello(out, joining);
  PutHello(out, host);
  return out;
}

FrameReader::FrameReader(std::uint32_t maxBody, FrameMemory* memory)
    : maxBody_(BodyLimit(maxBody)), memory_(memory) {}

// Returns the buffer and any reservation to memory_, which must therefore outlive the reader.
FrameReader::~FrameReader() { Clear(); }

// Also applies to a frame that has partly arrived: Next reads the fixed part anew on each call and
// checks its length against the limit of that moment.
void FrameReader::Limit(std::uint32_t maxBody) {
  maxBody_ = BodyLimit(maxBody);
}

void FrameReader::Drop(bool keep) {
  if (buffer_.size() != 0 && memory_ != nullptr) {
    // Only a block above kKeptCapacity is worth offering to Reuse, since Grow asks for one only
    // for frames above that size.
    if (keep && buffer_.size() > kKeptCapacity) {
      memory_->Keep(std::move(buffer_));
    } else {
      memory_->Free(std::move(buffer_));
    }
  }
  // Without a FrameMemory the block is still in buffer_, and this assignment frees it.
  buffer_ = Block();
  start_ = end_ = 0;
}

void FrameReader::Trim() {
  // A frame from Next no longer counts as held but still points into the buffer, so the caller
  // must be done with it before calling Trim.
  if (end_ != start_) return;
  const std::size_t kept = memory_ != nullptr ? kKeptCapacity : kKeptOnItsOwn;
  if (buffer_.size() > kept) Drop(true);
  if (reserved_ != 0 && memory_ != nullptr) {
    memory_->Unreserve(reserved_);
    reserved_ = 0;
  }
}

void FrameReader::Clear() {
  Drop(true);
  want_ = 0;
  // Only Grow sets reserved_, and only with a FrameMemory, so memory_ is not null here. A fault
  // stays: Clear empties the reader but does not make it usable again.
  if (reserved_ != 0) {
    memory_->Unreserve(reserved_);
    reserved_ = 0;
  }
}

// A budget of 1 MiB holds 16 steps and allows a body of 1048576 - 70 = 1048506 bytes; where
// growing copies, half the budget counts and 524218 remain. A budget below one step gives 0, which
// also keeps the subtraction from wrapping.
std::size_t FrameReader::LargestBodyWithin(std::size_t budget) {
  // The reservation of Grow, undone.
  const std::size_t room = PagesGrowWithoutCopy() ? budget : budget / 2;
  const std::size_t steps = room / kReservationStep;
  return steps == 0 ? 0 : steps * kReservationStep - kLargestFixedSize;
}

bool FrameReader::Grow(std::size_t needed) {
  const std::size_t held = end_ - start_;
  if (memory_ != nullptr && want_ > kKeptCapacity) {
    // Room for all of the frame first, so that it never waits halfway;
    // where growing copies, room for the old buffer beside the new one
    // too.
    std::size_t room =
        want_ > std::numeric_limits<std::size_t>::max() - kReservationStep
            ? want_
            : (want_ + kReservationStep - 1) / kReservationStep *
                  kReservationStep;
    if (!PagesGrowWithoutCopy()) {
      room =
          room > std::numeric_limits<std::size_t>::max() / 2 ? room : 2 * room;
    }
    // Asks only for what is missing. A reader that reserved but then got no memory does not
    // reserve twice when it tries again, and a refused Reserve changes nothing. For example, a
    // want_ of 100000 rounds up to 131072, or 262144 where growing copies.
    if (room > reserved_) {
      if (!memory_->Reserve(room - reserved_)) return false;
      reserved_ = room;
    }
    // A block held already may take the whole frame at once.
    Block kept = memory_->Reuse(want_, reserved_);
    if (kept.size() != 0) {
      if (held != 0) std::memcpy(kept.data(), buffer_.data() + start_, held);
      // The bytes had to be copied out first: Drop frees the old buffer and zeroes start_ and
      // end_, which is why end_ is set again from `held`.
      Drop(false);
      buffer_ = std::move(kept);
      end_ = held;
      return true;
    }
  }
  // New memory only with what came: at most twice the bytes held, and
  // never more than the frame; the bytes held first to the front, so that
  // growing keeps just them.
  const std::size_t size = std::max(kFirstCapacity, std::min(needed, 2 * held));
  if (start_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, held);
    start_ = 0;
    end_ = held;
  }
  if (buffer_.size() == 0) {
    buffer_ =
        memory_ != nullptr ? memory_->Allocate(size) : Block::Allocate(size);
    return buffer_.size() != 0;
  }
  return memory_ != nullptr ? memory_->Grow(buffer_, size, held)
                            : buffer_.Grow(size, held);
}

FrameReader::Room FrameReader::Space() {
  const std::size_t held = end_ - start_;
  // With nothing held the whole buffer is free again, without moving a byte.
  if (held == 0) start_ = end_ = 0;
  // Room for the whole current frame once its size is known, and for one
  // byte more than is held in any case.
  const std::size_t needed = std::max(want_, held + 1);
  if (needed > buffer_.size() - start_) {
    // The buffer is large enough and only its tail is too short. With 256 bytes, start_ 200, end_
    // 250 and want_ 100, the tail from start_ has 56, so the 50 bytes held move to the front and
    // 206 are free behind them.
    if (needed <= buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + start_, held);
      start_ = 0;
      end_ = held;
    } else if (!Grow(needed)) {
      return {nullptr, 0};
    }
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::Commit(std::size_t count) {
  // A count above the room that Space gave is cut, so end_ never passes the end of the buffer.
  end_ += std::min(count, buffer_.size() - end_);
}

FrameReader::Result FrameReader::Refuse(FrameFault fault) {
  // Nothing sets fault_ back to None, so each later Next answers Fault at once. A want_ of 0 makes
  // Missing() report 0.
  fault_ = fault;
  want_ = 0;
  return Result::Fault;
}

// Keeps no parsing state but want_ and starts over at the frame's first byte on each call. For a
// request with 100 bytes of payload: with 20 bytes held want_ becomes 41, with 41 held it becomes
// 141, and with 141 the frame is returned. `frame` is written only then.
FrameReader::Result FrameReader::Next(Frame& frame) {
  if (fault_ != FrameFault::None) return Result::Fault;
  want_ = 0;
  const std::size_t held = end_ - start_;
  if (held == 0) return Result::NeedMore;
  const unsigned char* at = buffer_.data() + start_;
  const std::size_t fixed = FixedSize(static_cast<FrameKind>(at[0]), held);
  if (fixed == 0) return Refuse(FrameFault::UnknownKind);
  // Checked as soon as 7 bytes are there, before the full 48 are waited for: a hello of another
  // version may be laid out differently or be shorter, and waiting could then last forever.
  if (held >= kHelloVersionSize && at[0] == 1) {
    if (std::memcmp(at + 1, kMagic, sizeof kMagic) != 0) {
      return Refuse(FrameFault::BadMagic);
    }
    otherVersion_ = DecodeFixed16(at + 5);
    if (otherVersion_ != kVersion) return Refuse(FrameFault::BadVersion);
  }
  if (held < fixed) {
    want_ = fixed;
    return Result::NeedMore;
  }

  Frame read;
  std::size_t length = 0;
  const FrameFault fault = ReadFixed(at, fixed, maxBody_, read, length);
  if (fault != FrameFault::None) return Refuse(fault);
  // At least `fixed` bytes are held here, so the subtraction cannot wrap.
  if (length > held - fixed) {
    want_ = fixed + length;
    return Result::NeedMore;
  }
  read.start = buffer_.data() + start_;
  read.size = fixed + length;
  read.bytes = buffer_.data() + start_ + fixed;
  read.length = length;
  if (read.kind == FrameKind::Copy) {
    // `length` was body and blob together. With 30 in all and a blobLength of 10, the payload
    // keeps 20 and the blob starts 20 bytes after it.
    read.length = length - read.blobLength;
    read.blob = read.bytes + read.length;
  }
  // Only steps past the frame; its bytes stay in place. Several frames can thus be taken from one
  // buffer in a row, their pointers valid together until the next Space.
  start_ += fixed + length;
  frame = read;
  return Result::Frame;
}

// Must come after the header is in out_, as a small payload is appended to it. One of 16384 bytes
// is still copied; from 16385 on only the pointer is kept, and the caller's memory must stay alive
// and unchanged until the frame is sent. The second buffer is reset first because a writer is used
// for many frames.
void FrameWriter::Body(const void* bytes, std::size_t length) {
  second_ = nullptr;
  secondSize_ = 0;
  if (length == 0) return;
  if (length <= kCoalesceLimit) {
    const auto* first = static_cast<const unsigned char*>(bytes);
    out_.insert(out_.end(), first, first + length);
    return;
  }
  second_ = bytes;
  secondSize_ = length;
}

void FrameWriter::SetHello(const Hello& hello, const unsigned char* proof,
                           std::size_t proofLength) {
  // A reader refuses more than 64 bytes, and the length has to fit its one-byte field.
  proofLength = std::min(proofLength, kMaxProofLength);
  out_.assign({static_cast<unsigned char>(FrameKind::Hello)});
  out_.insert(out_.end(), kMagic, kMagic + sizeof kMagic);
  unsigned char version[2];
  EncodeFixed16(version, kVersion);
  out_.insert(out_.end(), version, version + sizeof version);
  PutHello(out_, hello);
  out_.push_back(static_cast<unsigned char>(proofLength));
  Body(proof, proofLength);
}

void FrameWriter::SetRequest(std::uint32_t id, const char* name,
                             const void* payload, std::uint32_t length) {
  out_.resize(kRequestFixedSize);
  unsigned char* p = out_.data();
  p[0] = static_cast<unsigned char>(FrameKind::Request);
  EncodeFixed32(p + 1, id);
  // Reads exactly 32 bytes, whatever they hold: `name` must point to a full name field, not to a
  // shorter C string.
  std::memcpy(p + 5, name, kNameSize);
  EncodeFixed32(p + 5 + kNameSize, length);
  Body(payload, length);
}

void FrameWriter::SetReply(std::uint32_t id, Status status, bool hasBlob,
                           const void* blob, std::uint32_t length) {
  out_.resize(kReplyFixedSize);
  unsigned char* p = out_.data();
  p[0] = static_cast<unsigned char>(FrameKind::Reply);
  EncodeFixed32(p + 1, id);
  EncodeFixed32(p + 5, static_cast<std::uint32_t>(status));
  // With hasBlob false the caller must pass length 0; otherwise the reader at the other end
  // refuses the reply as BadBlobFlag.
  p[9] = hasBlob ? 1 : 0;
  EncodeFixed32(p + 10, length);
  Body(blob, length);
}

void FrameWriter::SetProof(const unsigned char* proof,
                           std::size_t proofLength) {
  proofLength = std::min(proofLength, kMaxProofLength);
  out_.assign({static_cast<unsigned char>(FrameKind::Proof),
               static_cast<unsigned char>(proofLength)});
  Body(proof, proofLength);
}

void FrameWriter::SetVerdict(Verdict verdict) {
  out_.resize(kVerdictSize);
  unsigned char* p = out_.data();
  p[0] = static_cast<unsigned char>(FrameKind::Verdict);
  std::memcpy(p + 1, kMagic, sizeof kMagic);
  EncodeFixed16(p + 5, kVersion);
  EncodeFixed32(p + 7, static_cast<std::uint32_t>(verdict));
  // Has nothing to append, but clears a second buffer left by the frame before, which would
  // otherwise go out behind this one.
  Body(nullptr, 0);
}

void FrameWriter::SetGoodbye() {
  out_.assign({static_cast<unsigned char>(FrameKind::Goodbye)});
  Body(nullptr, 0);
}

void FrameWriter::SetBeat() {
  out_.assign({static_cast<unsigned char>(FrameKind::Beat)});
  Body(nullptr, 0);
}

// `out` needs room for kCopyFixedSize bytes. Offsets are dropped 1, peer 5, process 21, name 25,
// status 57, hasBlob 61, length 62 and blobLength 66, which ends at 70.
void PutCopyHeader(unsigned char* out, const Identity& peer,
                   std::uint32_t processId, const unsigned char* name,
                   Status status, bool hasBlob, std::uint32_t length,
                   std::uint32_t blobLength) {
  out[0] = static_cast<unsigned char>(FrameKind::Copy);
  EncodeFixed32(out + 1, 0);
  std::memcpy(out + 5, peer.data(), kIdentitySize);
  unsigned char* p = out + 5 + kIdentitySize;
  EncodeFixed32(p, processId);
  std::memcpy(p + 4, name, kNameSize);
  p += 4 + kNameSize;
  EncodeFixed32(p, static_cast<std::uint32_t>(status));
  p[4] = hasBlob ? 1 : 0;
  EncodeFixed32(p + 5, length);
  EncodeFixed32(p + 9, blobLength);
}

// Writes kEventSize bytes, 27, with `what` at 25 and `cause` at 26. The pair is not checked here,
// but ReadEvent refuses one that IsEvent does not allow.
void PutEvent(unsigned char* out, const Identity& peer, std::uint32_t processId,
              PeerEventKind what, std::uint8_t cause) {
  out[0] = static_cast<unsigned char>(FrameKind::Event);
  EncodeFixed32(out + 1, 0);
  std::memcpy(out + 5, peer.data(), kIdentitySize);
  unsigned char* p = out + 5 + kIdentitySize;
  EncodeFixed32(p, processId);
  p[4] = static_cast<unsigned char>(what);
  p[5] = cause;
}

// Works for both kinds because dropped follows the kind byte in each; keep it at offset 1 in both
// layouts.
void PatchDropped(unsigned char* frame, std::uint32_t dropped) {
  EncodeFixed32(frame + 1, dropped);
}

std::vector<unsigned char> FrameWriter::Bytes() const {
  std::vector<unsigned char> bytes = out_;
  const auto* second = static_cast<const unsigned char*>(second_);
  // Reads the payload through the borrowed pointer, so a large one must still be alive at this
  // point.
  if (secondSize_ != 0) bytes.insert(bytes.end(), second, second + secondSize_);
  return bytes;
}

}  // namespace ZKIPC::Wire
