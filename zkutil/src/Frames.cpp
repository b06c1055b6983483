#include "Frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "WireCoding.h"

namespace ZKIPC::Wire {

namespace {

// The buffer a reader starts with, and the size above which an empty
// buffer is given back, so that one large frame does not pin its memory.
constexpr std::size_t kFirstCapacity = std::size_t{16} * 1024;
constexpr std::size_t kKeepCapacity = std::size_t{256} * 1024;

std::size_t FixedSizeOf(std::uint8_t kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Hello:
      return kHelloFixedSize;
    case FrameKind::Request:
      return kRequestFixedSize;
    case FrameKind::Reply:
      return kReplyFixedSize;
  }
  return 0;
}

}  // namespace

// The default case refuses what is not listed, so a status added to the enum does not pass between
// processes until it is added here.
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

FrameReader::FrameReader(std::uint32_t maxBody)
    // A frame's whole size must fit size_t on a 32-bit target too.
    : maxBody_(std::min<std::size_t>(
          maxBody,
          std::numeric_limits<std::size_t>::max() - kLargestFixedSize)) {}

FrameReader::Room FrameReader::Space() {
  const std::size_t held = end_ - start_;
  if (held == 0) {
    start_ = end_ = 0;
    if (capacity_ > kKeepCapacity) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  // Room for the whole current frame once its size is known, and for one
  // byte more than is held in any case.
  const std::size_t needed = std::max(want_, held + 1);
  if (start_ > 0 && needed > capacity_ - start_) {
    std::memmove(buffer_.get(), buffer_.get() + start_, held);
    start_ = 0;
    end_ = held;
  }
  if (needed > capacity_) {
    std::size_t grown = kFirstCapacity;
    if (needed > kFirstCapacity) {
      // Doubling toward the frame's size; the comparison keeps the
      // doubling from wrapping.
      grown = capacity_ >= needed / 2 ? needed
                                      : std::max(capacity_ * 2, kFirstCapacity);
    }
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
    if (held != 0) std::memcpy(bigger.get(), buffer_.get() + start_, held);
    buffer_ = std::move(bigger);
    capacity_ = grown;
    start_ = 0;
    end_ = held;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void FrameReader::Commit(std::size_t count) {
  end_ += std::min(count, capacity_ - end_);
}

FrameReader::Result FrameReader::Refuse(FrameFault fault) {
  fault_ = fault;
  want_ = 0;
  return Result::Fault;
}

FrameReader::Result FrameReader::Next(Frame& frame) {
  if (fault_ != FrameFault::None) return Result::Fault;
  want_ = 0;
  const std::size_t held = end_ - start_;
  if (held == 0) return Result::NeedMore;
  const unsigned char* at = buffer_.get() + start_;
  const std::size_t fixed = FixedSizeOf(at[0]);
  if (fixed == 0) return Refuse(FrameFault::UnknownKind);
  if (held < fixed) {
    want_ = fixed;
    return Result::NeedMore;
  }

  Cursor cursor(at, held);
  Frame read;
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
  cursor.ReadU8(kind);
  read.kind = static_cast<FrameKind>(kind);
  switch (read.kind) {
    case FrameKind::Hello: {
      const unsigned char* magic = nullptr;
      std::uint16_t tokenLength = 0;
      cursor.ReadBytes(sizeof kMagic, magic);
      cursor.ReadU16(read.version);
      cursor.ReadU32(read.maxBody);
      cursor.ReadU16(tokenLength);
      if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
        return Refuse(FrameFault::BadMagic);
      }
      if (read.version != kVersion) return Refuse(FrameFault::BadVersion);
      if (tokenLength > kMaxTokenLength) {
        return Refuse(FrameFault::TokenTooLong);
      }
      length = tokenLength;
      break;
    }
    case FrameKind::Request:
      cursor.ReadU32(read.id);
      cursor.ReadBytes(kNameSize, read.name);
      cursor.ReadU32(length);
      if (length > maxBody_) return Refuse(FrameFault::TooLong);
      break;
    case FrameKind::Reply: {
      std::uint32_t status = 0;
      std::uint8_t hasBlob = 0;
      cursor.ReadU32(read.id);
      cursor.ReadU32(status);
      cursor.ReadU8(hasBlob);
      cursor.ReadU32(length);
      if (!IsDeliveryStatus(status)) return Refuse(FrameFault::BadStatus);
      if (hasBlob > 1 || (hasBlob == 0 && length != 0)) {
        return Refuse(FrameFault::BadBlobFlag);
      }
      if (length > maxBody_) return Refuse(FrameFault::TooLong);
      read.status = static_cast<Status>(status);
      read.hasBlob = hasBlob == 1;
      break;
    }
  }
  if (length > held - fixed) {
    want_ = fixed + length;
    return Result::NeedMore;
  }
  read.bytes = buffer_.get() + start_ + fixed;
  read.length = length;
  start_ += fixed + length;
  frame = read;
  return Result::Frame;
}

std::vector<unsigned char> EncodeHello(std::uint32_t maxBody,
                                       const unsigned char* token,
                                       std::size_t tokenLength) {
  tokenLength = std::min(tokenLength, kMaxTokenLength);
  std::vector<unsigned char> out(kHelloFixedSize + tokenLength);
  unsigned char* p = out.data();
  p[0] = static_cast<unsigned char>(FrameKind::Hello);
  std::memcpy(p + 1, kMagic, sizeof kMagic);
  EncodeFixed16(p + 5, kVersion);
  EncodeFixed32(p + 7, maxBody);
  EncodeFixed16(p + 11, static_cast<std::uint16_t>(tokenLength));
  if (tokenLength != 0) std::memcpy(p + kHelloFixedSize, token, tokenLength);
  return out;
}

void EncodeRequestHeader(unsigned char (&out)[kRequestFixedSize],
                         std::uint32_t id, const char* name,
                         std::uint32_t length) {
  out[0] = static_cast<unsigned char>(FrameKind::Request);
  EncodeFixed32(out + 1, id);
  std::memcpy(out + 5, name, kNameSize);
  EncodeFixed32(out + 5 + kNameSize, length);
}

void EncodeReplyHeader(unsigned char (&out)[kReplyFixedSize], std::uint32_t id,
                       Status status, bool hasBlob, std::uint32_t length) {
  out[0] = static_cast<unsigned char>(FrameKind::Reply);
  EncodeFixed32(out + 1, id);
  EncodeFixed32(out + 5, static_cast<std::uint32_t>(status));
  out[9] = hasBlob ? 1 : 0;
  EncodeFixed32(out + 10, length);
}

}  // namespace ZKIPC::Wire
