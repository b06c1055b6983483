// Hostile byte streams through the reader of the frames between processes
// (ZKIPC::Wire::FrameReader), in pieces of varying size.
//
// The input: byte 0 seeds the sizes of the pieces, bytes 1 and 2 (little-
// endian) times 16 are the reader's limit, the rest is the stream. What
// must hold: every frame read, written again by the frame writers, gives
// back exactly the bytes the reader took, so that together they are a
// prefix of the stream; no length is above the limit; the buffer never
// grows past the larger of its first size and one whole frame; and once
// refused, the reader stays refused. The reader's buffer is a heap block of
// exactly its size, so a read outside it is an AddressSanitizer report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Frames.h"
#include "FuzzSupport.h"
#include "WireCoding.h"

namespace {

using ZKIPC::Wire::Frame;
using ZKIPC::Wire::FrameKind;
using ZKIPC::Wire::FrameReader;

// The bytes of `frame` as the writers make them.
void Rewrite(const Frame& frame, std::vector<unsigned char>& out) {
  ZKIPC::Wire::FrameWriter writer;
  switch (frame.kind) {
    case FrameKind::Hello:
      writer.SetHello(ZKIPC::Wire::Hello::Of(frame), frame.bytes, frame.length);
      break;
    case FrameKind::Request: {
      char name[ZKIPC::Wire::kNameSize];
      std::memcpy(name, frame.name, sizeof name);
      writer.SetRequest(frame.id, name, frame.bytes,
                        static_cast<std::uint32_t>(frame.length));
      break;
    }
    case FrameKind::Reply:
      writer.SetReply(frame.id, frame.status, frame.hasBlob, frame.bytes,
                      static_cast<std::uint32_t>(frame.length));
      break;
    case FrameKind::Proof:
      writer.SetProof(frame.bytes, frame.length);
      break;
    case FrameKind::Verdict:
      writer.SetVerdict(frame.verdict);
      break;
    case FrameKind::Goodbye:
      writer.SetGoodbye();
      break;
    case FrameKind::Beat:
      writer.SetBeat();
      break;
    case FrameKind::Copy: {
      // Copies and events are put into the monitor's queue, not written.
      ZKIPC::Wire::Identity peer{};
      std::memcpy(peer.data(), frame.peer, peer.size());
      unsigned char header[ZKIPC::Wire::kCopyFixedSize];
      ZKIPC::Wire::PutCopyHeader(header, peer, frame.processId, frame.name,
                                 frame.status, frame.hasBlob,
                                 static_cast<std::uint32_t>(frame.length),
                                 static_cast<std::uint32_t>(frame.blobLength));
      ZKIPC::Wire::PatchDropped(header, frame.dropped);
      out.insert(out.end(), header, header + sizeof header);
      out.insert(out.end(), frame.bytes,
                 frame.bytes + frame.length + frame.blobLength);
      return;
    }
    case FrameKind::Event: {
      ZKIPC::Wire::Identity peer{};
      std::memcpy(peer.data(), frame.peer, peer.size());
      unsigned char event[ZKIPC::Wire::kEventSize];
      ZKIPC::Wire::PutEvent(event, peer, frame.processId, frame.event,
                            frame.cause);
      ZKIPC::Wire::PatchDropped(event, frame.dropped);
      out.insert(out.end(), event, event + sizeof event);
      return;
    }
  }
  std::vector<unsigned char> bytes = writer.Bytes();
  // A verdict is read whatever its sender's version; the writer puts its
  // own.
  if (frame.kind == FrameKind::Verdict) {
    ZKIPC::Wire::EncodeFixed16(bytes.data() + 1 + sizeof ZKIPC::Wire::kMagic,
                               frame.version);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  std::uint32_t pieces = data[0] * 2654435761u + 1u;
  const std::uint32_t limit = (data[1] + data[2] * 256u) * 16u;
  const std::uint8_t* stream = data + 3;
  const std::size_t length = size - 3;

  FrameReader reader(limit);
  std::vector<unsigned char> rewritten;
  std::size_t fed = 0;
  bool refused = false;
  for (;;) {
    Frame frame;
    const FrameReader::Result result = reader.Next(frame);
    if (result == FrameReader::Result::Fault) {
      refused = true;
      FUZZ_CHECK(reader.fault() != ZKIPC::Wire::FrameFault::None);
      FUZZ_CHECK(reader.Next(frame) == FrameReader::Result::Fault);
      break;
    }
    if (result == FrameReader::Result::Frame) {
      const bool proof =
          frame.kind == FrameKind::Hello || frame.kind == FrameKind::Proof;
      FUZZ_CHECK(frame.length <=
                 (proof ? ZKIPC::Wire::kMaxProofLength : limit));
      QORV::Fuzz::TouchBytes(frame.bytes, frame.length);
      Rewrite(frame, rewritten);
      FUZZ_CHECK(rewritten.size() <= fed);
      FUZZ_CHECK(std::memcmp(rewritten.data(), stream, rewritten.size()) == 0);
      continue;
    }
    if (fed == length) break;
    const FrameReader::Room room = reader.Space();
    FUZZ_CHECK(room.size >= 1);
    FUZZ_CHECK(reader.capacity() <=
               std::max<std::size_t>(16 * 1024,
                                     ZKIPC::Wire::kLargestFixedSize +
                                         std::max<std::size_t>(limit, 256)));
    pieces = pieces * 1103515245u + 12345u;
    const std::size_t want = 1 + (pieces >> 16) % 64;
    const std::size_t count = std::min({room.size, want, length - fed});
    std::memcpy(room.data, stream + fed, count);
    reader.Commit(count);
    fed += count;
  }
  // Whatever was not read as frames is held as a partial one, unless the
  // reader refused.
  if (!refused) FUZZ_CHECK(reader.HasPartial() == (rewritten.size() != fed));
  return 0;
}
