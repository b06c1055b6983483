// The frames between processes: their bytes, and a reader that takes
// hostile input in pieces of any size and holds no more memory than what
// came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Frames.h"
#include "Pages.h"

namespace ZKIPC::Wire {
namespace {

using Bytes = std::vector<unsigned char>;

// Joins frames with nothing between them: a reader has to find each boundary from the frames' own
// lengths.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Peer and nonce get neighbouring values, mark and mark + 1, so a test sees it when the two fields
// are swapped. The default flag is one the reader accepts.
Bytes HelloFrame(std::uint32_t maxBody, const std::string& proof = "",
                 unsigned char mark = 0, std::uint32_t flags = kMonitorFlag) {
  Hello hello;
  hello.maxBody = maxBody;
  hello.flags = flags;
  hello.peer.fill(mark);
  hello.nonce.fill(static_cast<unsigned char>(mark + 1));
  FrameWriter writer;
  writer.SetHello(hello, reinterpret_cast<const unsigned char*>(proof.data()),
                  proof.size());
  return writer.Bytes();
}

Bytes Request(std::uint32_t id, const char* name, const std::string& payload) {
  char fullName[kNameSize] = {};
  // Copies at most one byte less than the field, so the name keeps a closing zero however long it
  // is, and the rest of the field is zero.
  std::strncpy(fullName, name, sizeof fullName - 1);
  FrameWriter writer;
  // The writer may only point at a large payload, so the payload has to live until Bytes() has
  // joined the parts.
  writer.SetRequest(id, fullName, payload.data(),
                    static_cast<std::uint32_t>(payload.size()));
  return writer.Bytes();
}

// hasBlob is passed apart from the blob, because an empty blob and no blob are different answers
// on the wire.
Bytes Reply(std::uint32_t id, Status status, bool hasBlob,
            const std::string& blob) {
  FrameWriter writer;
  writer.SetReply(id, status, hasBlob, blob.data(),
                  static_cast<std::uint32_t>(blob.size()));
  return writer.Bytes();
}

Bytes ProofFrame(const std::string& proof) {
  FrameWriter writer;
  writer.SetProof(reinterpret_cast<const unsigned char*>(proof.data()),
                  proof.size());
  return writer.Bytes();
}

Bytes VerdictFrame(Verdict verdict) {
  FrameWriter writer;
  writer.SetVerdict(verdict);
  return writer.Bytes();
}

// Builds the frame by hand as header, body, blob, in that order. The header carries both lengths,
// and the reader splits the tail by them.
Bytes CopyFrame(std::uint32_t dropped, const char* name, Status status,
                bool hasBlob, const std::string& body,
                const std::string& blob) {
  Identity peer;
  peer.fill(0x22);
  unsigned char fullName[kNameSize] = {};
  std::strncpy(reinterpret_cast<char*>(fullName), name, sizeof fullName - 1);
  Bytes out(kCopyFixedSize);
  PutCopyHeader(out.data(), peer, 0x01020304, fullName, status, hasBlob,
                static_cast<std::uint32_t>(body.size()),
                static_cast<std::uint32_t>(blob.size()));
  // The dropped count sits in bytes 1 to 4, right behind the kind, in copies and events alike, so
  // one function can fill it in a header already written.
  PatchDropped(out.data(), dropped);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

// Does not check that kind and cause fit together: the refusal test uses it to build pairs such as
// Left with cause 0.
Bytes EventFrame(std::uint32_t dropped, PeerEventKind what,
                 std::uint8_t cause) {
  Identity peer;
  peer.fill(0x33);
  Bytes out(kEventSize);
  PutEvent(out.data(), peer, 77, what, cause);
  PatchDropped(out.data(), dropped);
  return out;
}

Bytes GoodbyeFrame() {
  FrameWriter writer;
  writer.SetGoodbye();
  return writer.Bytes();
}

// Feeds `bytes` to `reader` in pieces of at most `piece` bytes and collects
// the frames as text, "fault" when it refused.
std::vector<std::string> ReadAll(FrameReader& reader, const Bytes& bytes,
                                 std::size_t piece) {
  std::vector<std::string> seen;
  std::size_t at = 0;
  for (;;) {
    Frame frame;
    // Asks for a frame before feeding more, since one piece can complete several frames and those
    // must be drained first.
    const FrameReader::Result result = reader.Next(frame);
    if (result == FrameReader::Result::Fault) {
      seen.emplace_back("fault");
      return seen;
    }
    if (result == FrameReader::Result::Frame) {
      std::string text = std::to_string(static_cast<int>(frame.kind)) + ":";
      switch (frame.kind) {
        case FrameKind::Hello:
          // Takes the first byte of peer and the last of nonce, which also shows that neither
          // field is shifted.
          text += std::to_string(frame.maxBody) + ":" +
                  std::to_string(frame.flags) + ":" +
                  std::to_string(frame.peer[0]) + ":" +
                  std::to_string(frame.nonce[15]) + ":";
          break;
        case FrameKind::Request:
          text += std::to_string(frame.id) + ":" +
                  std::string(reinterpret_cast<const char*>(frame.name)) + ":";
          break;
        case FrameKind::Reply:
          text += std::to_string(frame.id) + ":" +
                  std::to_string(static_cast<int>(frame.status)) +
                  (frame.hasBlob ? "+" : "-") + ":";
          break;
        // A proof has no fields besides its bytes, which are added below for every kind.
        case FrameKind::Proof:
          break;
        case FrameKind::Verdict:
          text += std::to_string(frame.version) + ":" +
                  std::to_string(static_cast<int>(frame.verdict));
          break;
        case FrameKind::Goodbye:
        case FrameKind::Beat:
          break;
        case FrameKind::Copy:
          // The blob is written before the body here, though it follows the body on the wire,
          // because the shared code below appends the body last.
          text += std::to_string(frame.dropped) + ":" +
                  std::to_string(frame.peer[15]) + ":" +
                  std::to_string(frame.processId) + ":" +
                  std::string(reinterpret_cast<const char*>(frame.name)) + ":" +
                  std::to_string(static_cast<int>(frame.status)) +
                  (frame.hasBlob ? "+" : "-") + ":" +
                  std::string(reinterpret_cast<const char*>(frame.blob),
                              frame.blobLength) +
                  ":";
          break;
        case FrameKind::Event:
          text += std::to_string(frame.dropped) + ":" +
                  std::to_string(frame.peer[0]) + ":" +
                  std::to_string(frame.processId) + ":" +
                  std::to_string(static_cast<int>(frame.event)) + ":" +
                  std::to_string(frame.cause);
          break;
      }
      // The whole frame must end exactly where its last part ends: body, then blob if there is
      // one. A mismatch goes into the text, so the comparison with the expected list fails.
      if (frame.size != 0 && (frame.start + frame.size !=
                              frame.bytes + frame.length + frame.blobLength)) {
        text += "(whole frame misplaced)";
      }
      text +=
          std::string(reinterpret_cast<const char*>(frame.bytes), frame.length);
      seen.push_back(text);
      continue;
    }
    // Reached only when the reader wants more. An unfinished frame at the end of the input
    // therefore adds nothing to the list, which the prefix test relies on.
    if (at == bytes.size()) return seen;
    const FrameReader::Room room = reader.Space();
    // No room means that memory was refused. Copying zero bytes and asking again would loop
    // forever.
    if (room.size == 0) {
      seen.emplace_back("no room");
      return seen;
    }
    // Never more than the reader offered, the piece allows or the input still holds. At least one
    // byte is left here, so each round makes progress.
    const std::size_t count = std::min({room.size, piece, bytes.size() - at});
    std::memcpy(room.data, bytes.data() + at, count);
    reader.Commit(count);
    at += count;
  }
}

// Compares against literal bytes, not against what the reader makes of them, so a mistake shared
// by writer and reader still shows. Numbers have four different bytes to reveal their order:
// 0x01020304 is sent as 04 03 02 01.
TEST(FramesTest, WritesEachKindAsItsLayoutSays) {
  Bytes hello = HelloFrame(0x01020304, "ab", 0x11, 0x0A0B0C0D);
  // Stops the test on a wrong size, since the slices below would run past the end of a shorter
  // frame.
  ASSERT_EQ(hello.size(), kHelloFixedSize + 2);
  // Kind at 0, magic at 1 to 4, version at 5 and 6, maxBody at 7 to 10, flags at 11 to 14. Peer,
  // nonce and the proof's length byte follow at 15, 31 and 47.
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 15),
            (Bytes{0x01, 0x5A, 0x4B, 0x49, 0x50, 0x02, 0x00, 0x04, 0x03, 0x02,
                   0x01, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(Bytes(hello.begin() + 15, hello.begin() + 31), Bytes(16, 0x11));
  EXPECT_EQ(Bytes(hello.begin() + 31, hello.begin() + 47), Bytes(16, 0x12));
  EXPECT_EQ(Bytes(hello.begin() + 47, hello.end()), (Bytes{0x02, 'a', 'b'}));

  Bytes request = Request(0x0A0B0C0D, "QORV.X", "hi");
  ASSERT_EQ(request.size(), kRequestFixedSize + 2);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 5),
            (Bytes{0x02, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(std::string(request.begin() + 5, request.begin() + 11), "QORV.X");
  // The name field is 32 bytes, so the 6 letters of "QORV.X" leave 26 zeros before the length at
  // byte 37.
  EXPECT_EQ(Bytes(request.begin() + 11, request.begin() + 37), Bytes(26, 0));
  EXPECT_EQ(Bytes(request.begin() + 37, request.end()),
            (Bytes{0x02, 0x00, 0x00, 0x00, 'h', 'i'}));

  // The status takes four bytes from byte 5, the blob flag is byte 9, and the blob's length starts
  // at byte 10.
  EXPECT_EQ(Reply(7, Status::HandlerFailed, true, "z"),
            (Bytes{0x03, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01,
                   0x01, 0x00, 0x00, 0x00, 'z'}));
  EXPECT_EQ(ProofFrame("pq"), (Bytes{0x04, 0x02, 'p', 'q'}));
  // The outcome, here 4, starts at byte 7, behind the same magic and version that a hello carries.
  EXPECT_EQ(VerdictFrame(Verdict::Full),
            (Bytes{0x05, 0x5A, 0x4B, 0x49, 0x50, 0x02, 0x00, 0x04, 0x00, 0x00,
                   0x00}));
}

// Above the limit the first part holds the header alone and the second points at the caller's own
// bytes, so those must stay alive and unchanged while the writer is in use.
TEST(FramesTest, AWriterCopiesASmallPayloadBehindItsHeaderAndLeavesALargeOne) {
  const std::string large(FrameWriter::kCoalesceLimit + 1, 'L');
  char name[kNameSize] = "BIG";
  FrameWriter writer;
  writer.SetRequest(1, name, large.data(),
                    static_cast<std::uint32_t>(large.size()));
  EXPECT_EQ(writer.firstSize(), kRequestFixedSize);
  EXPECT_EQ(writer.second(), large.data()) << "not copied";
  // Uses the same writer again: nothing of the large payload may remain as a second part.
  writer.SetRequest(2, name, "small", 5);
  EXPECT_EQ(writer.firstSize(), kRequestFixedSize + 5);
  EXPECT_EQ(writer.secondSize(), 0u);
}

TEST(FramesTest, WritesAMonitorsFramesAsTheirLayoutSays) {
  EXPECT_EQ(GoodbyeFrame(), Bytes{0x06});
  FrameWriter beat;
  beat.SetBeat();
  EXPECT_EQ(beat.Bytes(), Bytes{0x09});
  const Bytes copy =
      CopyFrame(0x0A0B0C0D, "N", Status::Unanswered, true, "ab", "xyz");
  ASSERT_EQ(copy.size(), kCopyFixedSize + 5);
  // After the kind come dropped at 1, peer at 5, process id at 21, name at 25, status at 57, blob
  // flag at 61, body length at 62 and blob length at 66. The body starts at 70 and the blob right
  // behind it.
  Bytes expected = {0x07, 0x0D, 0x0C, 0x0B, 0x0A};
  expected.insert(expected.end(), 16, 0x22);
  expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01, 'N'});
  expected.insert(expected.end(), 31, 0x00);
  expected.insert(expected.end(), {0x03, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0x03, 0,
                                   0, 0, 'a', 'b', 'x', 'y', 'z'});
  EXPECT_EQ(copy, expected);
  // An event shares the copy's layout up to the process id, then has one byte for what happened,
  // at 25, and one for the cause, at 26.
  Bytes event = {0x08, 0x05, 0, 0, 0};
  event.insert(event.end(), 16, 0x33);
  event.insert(event.end(), {77, 0, 0, 0, 0x02, 0x03});
  EXPECT_EQ(EventFrame(5, PeerEventKind::Left, 3), event);
}

// Sends every kind in one stream, so a frame read one byte too long or too short spoils all that
// follow it.
TEST(FramesTest, ReadsFramesWhateverPiecesTheyComeIn) {
  const Bytes stream = Concat(
      {HelloFrame(64, "", 3), ProofFrame("mac"),
       VerdictFrame(Verdict::Admitted), Request(1, "A.B", "payload"),
       Reply(1, Status::Ok, true, "answer"),
       Reply(2, Status::Unanswered, false, ""), Request(3, "EMPTY", ""),
       GoodbyeFrame(), CopyFrame(4, "C.D", Status::Ok, true, "body", "blob"),
       CopyFrame(0, "E", Status::NoClient, false, "", ""),
       EventFrame(1, PeerEventKind::Joined, 0),
       EventFrame(0, PeerEventKind::Left, 2), Bytes{0x09}});
  // In "7:4:34:16909060:C.D:0+:blob:body" the 7 is the kind, 4 the dropped count, 34 the peer byte
  // 0x22 and 16909060 the process id 0x01020304. "0+" is status 0 with a blob, while "2-" is
  // status 2 without one.
  const std::vector<std::string> expected = {"1:64:1:3:4:",
                                             "4:mac",
                                             "5:2:0",
                                             "2:1:A.B:payload",
                                             "3:1:0+:answer",
                                             "3:2:3-:",
                                             "2:3:EMPTY:",
                                             "6:",
                                             "7:4:34:16909060:C.D:0+:blob:body",
                                             "7:0:34:16909060:E:2-::",
                                             "8:1:51:77:1:0",
                                             "8:0:51:77:2:2",
                                             "9:"};
  // Pieces of one byte pause the reader at every position. The last size offers the whole stream,
  // so that many frames can wait in the buffer together.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader(1024);
    EXPECT_EQ(ReadAll(reader, stream, piece), expected);
    EXPECT_FALSE(reader.HasPartial());
  }
}

// Most cases start from a frame the writer made and change one field, so the fault reported can
// only come from that field.
TEST(FramesTest, RefusesWhatNoPeerOfOursSends) {
  Bytes badMagic = HelloFrame(1);
  badMagic[2] = 'x';
  Bytes longProof = HelloFrame(1);
  // The last byte of the fixed part is the proof's length. One above the maximum is refused,
  // though no proof bytes follow.
  longProof[kHelloFixedSize - 1] = kMaxProofLength + 1;
  Bytes longProofFrame = ProofFrame("");
  longProofFrame[1] = kMaxProofLength + 1;
  Bytes badStatus = Reply(1, Status::Ok, false, "");
  // Byte 5 is the low byte of the status, behind the kind and the four bytes of the id.
  badStatus[5] = 4;  // HostGone is never a delivery's
  Bytes badFlag = Reply(1, Status::Ok, true, "");
  badFlag[9] = 2;
  Bytes lengthWithoutBlob = Reply(1, Status::Ok, true, "x");
  // Clears the flag but leaves the length at 1: a reply without a blob may not announce bytes for
  // one.
  lengthWithoutBlob[9] = 0;
  Bytes verdictMagic = VerdictFrame(Verdict::Admitted);
  verdictMagic[4] = 0;
  Bytes verdictOutcome = VerdictFrame(Verdict::Admitted);
  verdictOutcome[7] = 99;
  // The readers below have a limit of 100, so 101 is the smallest length that is too long.
  const Bytes requestTooLong = Request(1, "A", std::string(101, 'x'));
  const Bytes replyTooLong = Reply(1, Status::Ok, true, std::string(101, 'x'));
  Bytes copyStatus = CopyFrame(0, "A", Status::Ok, false, "", "");
  copyStatus[57] = 5;  // TimedOut
  Bytes copyFlag = CopyFrame(0, "A", Status::Ok, true, "", "x");
  copyFlag[61] = 0;
  // 60 and 41 are each within the limit of 100, but their sum is 101: the limit holds for body and
  // blob together.
  const Bytes copyTooLong = CopyFrame(
      0, "A", Status::Ok, true, std::string(60, 'x'), std::string(41, 'y'));
  Bytes copyWraps = CopyFrame(0, "A", Status::Ok, true, "ab", "");
  // Sets the blob length to 0xFFFFFFFF. Added to the body's 2 in 32 bits it would wrap to 1 and
  // pass the limit, so the sum needs a wider type or a check in steps.
  for (std::size_t i = 66; i < 70; ++i) copyWraps[i] = 0xFF;
  Bytes eventWhat = EventFrame(0, PeerEventKind::Joined, 0);
  // Byte 25 says what happened; 5 is no known event.
  eventWhat[25] = 5;

  const struct {
    const char* name;
    Bytes bytes;
    FrameFault fault;
  } cases[] = {
      {"unknown kind", {0x00}, FrameFault::UnknownKind},
      {"kind 10", {0x0A, 0, 0, 0}, FrameFault::UnknownKind},
      {"copy of a status of the way", copyStatus, FrameFault::BadStatus},
      {"copy without blob but a length", copyFlag, FrameFault::BadBlobFlag},
      {"copy whose parts pass the limit together", copyTooLong,
       FrameFault::TooLong},
      {"copy whose blob wraps the limit", copyWraps, FrameFault::TooLong},
      {"event of another kind", eventWhat, FrameFault::BadEvent},
      {"left without a cause", EventFrame(0, PeerEventKind::Left, 0),
       FrameFault::BadEvent},
      {"left of an unknown cause", EventFrame(0, PeerEventKind::Left, 4),
       FrameFault::BadEvent},
      {"joined with a cause", EventFrame(0, PeerEventKind::Joined, 1),
       FrameFault::BadEvent},
      {"present with a cause", EventFrame(0, PeerEventKind::Present, 1),
       FrameFault::BadEvent},
      {"end of the list with a cause", EventFrame(0, PeerEventKind::Listed, 2),
       FrameFault::BadEvent},
      {"bad magic", badMagic, FrameFault::BadMagic},
      {"hello with every flag", HelloFrame(1, "", 0, 0xFFFFFFFF),
       FrameFault::BadFlags},
      {"hello with a flag of no meaning", HelloFrame(1, "", 0, 2),
       FrameFault::BadFlags},
      {"proof too long", longProof, FrameFault::ProofTooLong},
      {"proof frame too long", longProofFrame, FrameFault::ProofTooLong},
      {"status of the way", badStatus, FrameFault::BadStatus},
      {"blob flag 2", badFlag, FrameFault::BadBlobFlag},
      {"length without blob", lengthWithoutBlob, FrameFault::BadBlobFlag},
      {"verdict of another magic", verdictMagic, FrameFault::BadMagic},
      {"verdict unknown", verdictOutcome, FrameFault::BadOutcome},
      {"request above the limit", requestTooLong, FrameFault::TooLong},
      {"reply above the limit", replyTooLong, FrameFault::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(100);
    // A good frame first: a refusal ends only what comes after it.
    const Bytes stream = Concat({Request(9, "OK", "fine"), c.bytes});
    EXPECT_EQ(ReadAll(reader, stream, 3),
              (std::vector<std::string>{"2:9:OK:fine", "fault"}));
    EXPECT_EQ(reader.fault(), c.fault);
    // A fault is final for its reader: once a header is refused, nothing tells where the next
    // frame would begin.
    Frame frame;
    EXPECT_EQ(reader.Next(frame), FrameReader::Result::Fault)
        << "stays refused";
  }
}

TEST(FramesTest, TellsAHelloOfAnotherVersionByItsFirstSevenBytes) {
  // A hello of the first version was 13 bytes and more: the reader must
  // not wait for a longer one of its own before it refuses it.
  const Bytes first = {0x01, 0x5A, 0x4B, 0x49, 0x50, 0x01, 0x00,
                       0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  FrameReader reader(100);
  // These 13 bytes are fewer than the 48 of the present fixed part. A reader that waited for those
  // before looking at the version would hang on an old peer.
  EXPECT_EQ(ReadAll(reader, first, first.size()),
            std::vector<std::string>{"fault"});
  EXPECT_EQ(reader.fault(), FrameFault::BadVersion);
  EXPECT_EQ(reader.otherVersion(), 1);
  // And a verdict is read whatever the version of its sender.
  Bytes later = VerdictFrame(Verdict::OtherVersion);
  // Changes the low byte of the version. The verdict still reads as "5:3:1", so a newer peer can
  // say why it refuses.
  later[5] = 3;
  FrameReader any(100);
  EXPECT_EQ(ReadAll(any, later, 1), std::vector<std::string>{"5:3:1"});
}

TEST(FramesTest, RefusesALengthBeforeItAllocatesForIt) {
  FrameReader reader(64u << 20);
  Bytes header = Request(1, "BIG", "");
  // Bytes 37 to 40 are the payload's length, lowest byte first.
  header[37] = 0xFF;
  header[38] = 0xFF;
  header[39] = 0xFF;
  header[40] = 0xFF;  // 4 GiB - 1
  EXPECT_EQ(ReadAll(reader, header, header.size()),
            std::vector<std::string>{"fault"});
  EXPECT_EQ(reader.fault(), FrameFault::TooLong);
  // The capacity shows the order of the steps: the length was checked against the 64 MiB limit
  // before any larger buffer was taken.
  EXPECT_LE(reader.capacity(), FrameReader::kFirstCapacity);
}

TEST(FramesTest, GrowsOnlyWithTheBytesThatCame) {
  // 32 MiB announced, then a byte at a time: the buffer stays within twice
  // what arrived, however often it is asked for room.
  FrameReader reader(64u << 20);
  Bytes header = Request(1, "BIG", "");
  header[39] = 0x00;
  // Only the highest byte of the length is set, which gives 0x02000000, or 33554432 bytes: half
  // the reader's limit, so it is accepted.
  header[40] = 0x02;
  Bytes stream = Concat({header, Bytes(20000, 'b')});
  std::size_t held = 0;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    Frame frame;
    ASSERT_EQ(reader.Next(frame), FrameReader::Result::NeedMore);
    // The full length is known only once all 41 bytes of the fixed part are in. From then on
    // Missing() counts exactly down, for example 33554432 when held is 41.
    if (held >= kRequestFixedSize) {
      ASSERT_EQ(reader.Missing(), kRequestFixedSize + (32u << 20) - held);
    }
    const FrameReader::Room room = reader.Space();
    ASSERT_GT(room.size, 0u);
    room.data[0] = stream[at];
    // Commits the one byte written, however much room was offered. Only committed bytes count as
    // arrived.
    reader.Commit(1);
    ++held;
    // A peer that announces much and sends little therefore costs little. Below half the first
    // capacity, the small first buffer is the bound.
    ASSERT_LE(reader.capacity(),
              std::max(FrameReader::kFirstCapacity, 2 * held))
        << "after " << held << " bytes";
  }
}

TEST(FramesTest, EveryPrefixOfAFrameWaitsForTheRest) {
  const Bytes frames[] = {HelloFrame(5, "tok"),
                          Request(2, "NAME", "abc"),
                          Reply(2, Status::Ok, true, "abc"),
                          ProofFrame("pp"),
                          VerdictFrame(Verdict::Admitted),
                          CopyFrame(1, "C", Status::Ok, true, "ab", "cd"),
                          EventFrame(0, PeerEventKind::Joined, 0)};
  for (const Bytes& whole : frames) {
    // Starts at 1, because a reader that holds no bytes has no partial frame, and stops before the
    // whole frame.
    for (std::size_t length = 1; length < whole.size(); ++length) {
      SCOPED_TRACE(length);
      FrameReader reader(100);
      EXPECT_TRUE(
          ReadAll(reader,
                  Bytes(whole.begin(),
                        whole.begin() + static_cast<std::ptrdiff_t>(length)),
                  length)
              .empty());
      EXPECT_TRUE(reader.HasPartial());
      EXPECT_GT(reader.Missing(), 0u);
      // Missing() may be too small while the header is incomplete, but never too large: a caller
      // that waited for bytes beyond this frame could wait forever.
      EXPECT_LE(reader.Missing(), whole.size() - length);
    }
    FrameReader reader(100);
    EXPECT_EQ(ReadAll(reader, whole, 1).size(), 1u);
    EXPECT_EQ(reader.Missing(), 0u) << "between frames";
  }
}

TEST(FramesTest, ReaderOnItsOwnLetsALargeBufferGoOnceTrimmed) {
  FrameReader reader(1u << 20);
  const Bytes big = Request(1, "BIG", std::string(512 * 1024, 'b'));
  ASSERT_EQ(ReadAll(reader, big, 4096).size(), 1u);
  // A frame is kept in one piece, so the buffer must hold all 524329 bytes: 524288 of payload and
  // 41 before it.
  EXPECT_GE(reader.capacity(), big.size());
  reader.Trim();
  // Without a FrameMemory there is nobody to keep the block, and the reader is left with no buffer
  // until the next frame.
  EXPECT_EQ(reader.capacity(), 0u);
  EXPECT_EQ(ReadAll(reader, Request(2, "SMALL", "s"), 64).size(), 1u);
  // A buffer of the first size stays, which spares an allocation for each small frame.
  reader.Trim();
  EXPECT_EQ(reader.capacity(), FrameReader::kFirstCapacity) << "kept";
}

// A FrameMemory with a budget, that tells what it was asked.
class TestMemory final : public FrameMemory {
 public:
  explicit TestMemory(std::size_t limit) : budget(limit) {}
  bool Reserve(std::size_t size) override {
    // A refusal counts nothing, so the caller may ask again later and has nothing to give back.
    if (reserved + size > budget) return false;
    reserved += size;
    return true;
  }
  // The count is unsigned: giving back more than was reserved would wrap it to a huge number and
  // make the check for zero fail.
  void Unreserve(std::size_t size) override { reserved -= size; }
  Block Reuse(std::size_t atLeast, std::size_t atMost) override {
    // Finds the smallest kept block that is large enough. One above atMost stays in the list, so
    // that a small frame does not tie up a large block.
    const auto found = kept.lower_bound(atLeast);
    if (found == kept.end() || found->first > atMost) return {};
    // Moves the block out before its entry is erased, as erasing destroys what the entry still
    // owns.
    Block block = std::move(found->second);
    kept.erase(found);
    return block;
  }
  Block Allocate(std::size_t size) override {
    allocated += size;
    return Block::Allocate(size);
  }
  bool Grow(Block& block, std::size_t size, std::size_t keep) override {
    // Adds only the growth and does so before the call, while the block still has its old size.
    allocated += size - block.size();
    return block.Grow(size, keep);
  }
  void Free(Block block) override { freed += block.size(); }
  void Keep(Block block) override {
    // The size becomes the key that Reuse searches by, so it is read before the block is moved
    // away.
    const std::size_t size = block.size();
    kept.emplace(size, std::move(block));
  }

  std::size_t budget;
  std::size_t reserved = 0;
  // A running total that Free and Keep do not lower. Tests take the difference between two
  // moments.
  std::size_t allocated = 0;
  std::size_t freed = 0;
  // A multimap, as several kept blocks may have the same size.
  std::multimap<std::size_t, Block> kept;
};

TEST(FramesTest, ALargeFrameWaitsForRoomForAllOfItAndReusesAKeptBlock) {
  // Where growing copies, the old buffer is held beside the new one for a
  // moment, and the room asked for covers both.
  const std::size_t factor = PagesGrowWithoutCopy() ? 1 : 2;
  // One or two MiB. The memory is declared before its readers and so outlives them.
  TestMemory memory(factor << 20);
  FrameReader first(4u << 20, &memory);
  const Bytes big = Request(1, "BIG", std::string(300 * 1024, 'b'));
  ASSERT_EQ(ReadAll(first, big, 8192).size(), 1u);
  // The frame is 307200 + 41 = 307241 bytes, or 614482 where growing copies. Reserving it at once
  // keeps two half-read frames from blocking each other for the rest.
  EXPECT_GE(memory.reserved, factor * big.size())
      << "room for all of it, at once";
  // Leaves up to 64 KiB for each factor, for buffers that are larger than the frame.
  EXPECT_LT(memory.reserved, factor * (big.size() + 64 * 1024));
  first.Trim();
  EXPECT_EQ(memory.reserved, 0u);
  ASSERT_EQ(memory.kept.size(), 1u) << "its buffer is kept for the next";

  // Another reader takes the kept block for a frame of about its size: no
  // new memory beyond its first small buffer, and no growing.
  const std::size_t before = memory.allocated;
  FrameReader second(4u << 20, &memory);
  EXPECT_EQ(
      ReadAll(second, Request(2, "BIG", std::string(290 * 1024, 'c')), 8192)
          .size(),
      1u);
  // The small first buffer is needed to read the header, since the frame's size, and with it the
  // block to reuse, is unknown before.
  EXPECT_EQ(memory.allocated - before, FrameReader::kFirstCapacity);
  EXPECT_TRUE(memory.kept.empty());

  // A frame beyond the budget's room gets none, until room comes back.
  FrameReader third(4u << 20, &memory);
  const Bytes huge = Request(3, "HUGE", std::string(900 * 1024, 'h'));
  // The frame's 921641 bytes would fit a budget of 1 MiB alone, but not beside the 297001 of the
  // second reader's frame, which has not been trimmed yet.
  EXPECT_EQ(ReadAll(third, huge, 8192), std::vector<std::string>{"no room"});
  EXPECT_LE(third.capacity(), FrameReader::kFirstCapacity);
  second.Trim();
  // With the list empty, the room that follows has to come from new memory.
  memory.kept.clear();
  // A refusal for want of memory is no fault: the reader keeps what it has read, and asking again
  // tries the reservation anew.
  EXPECT_GT(third.Space().size, 0u) << "room once the other is done";
}

// PullFrame over `bytes` that arrive `piece` bytes a read; how it ended,
// with the kind of the frame it took (0 for none).
std::pair<Pulled, int> PullOnce(FrameReader& reader, const Bytes& bytes,
                                std::size_t& at, std::size_t piece,
                                bool passBeats) {
  Frame frame;
  const Pulled pulled = PullFrame(
      reader, frame, passBeats, [&](unsigned char* data, std::size_t size) {
        // Gives 0 once all bytes are handed out, which PullFrame takes as the end of the input.
        // The position lives with the caller, so the next call goes on where this one stopped.
        const std::size_t count = std::min({size, piece, bytes.size() - at});
        std::memcpy(data, bytes.data() + at, count);
        at += count;
        return count;
      });
  // No frame has kind 0, so it cannot be mistaken for one that was taken.
  return {pulled, pulled == Pulled::Frame ? static_cast<int>(frame.kind) : 0};
}

// Each case lists the results of successive pulls on one reader, which also shows that bytes read
// past one frame are kept for the next pull.
TEST(FramesTest, PullFramePassesOverBeatsAsToldAndSaysHowItEnded) {
  const Bytes beats{0x09, 0x09};
  const Bytes request = Request(1, "A.B", "payload");
  // One byte short of a whole request: the input ends, yet a partial frame remains, which tells a
  // broken connection from an orderly end.
  const Bytes cut(request.begin(), request.end() - 1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool passBeats;
    std::vector<std::pair<Pulled, int>> pulls;
    bool partialAtEnd;
  };
  const int kBeat = static_cast<int>(FrameKind::Beat);
  const int kRequest = static_cast<int>(FrameKind::Request);
  const std::vector<Case> cases = {
      {"beats passed over",
       Concat({beats, request, beats}),
       true,
       {{Pulled::Frame, kRequest}, {Pulled::Ended, 0}},
       false},
      {"beats taken",
       Concat({beats, request}),
       false,
       {{Pulled::Frame, kBeat},
        {Pulled::Frame, kBeat},
        {Pulled::Frame, kRequest},
        {Pulled::Ended, 0}},
       false},
      {"ends inside a frame",
       Concat({beats, cut}),
       true,
       {{Pulled::Ended, 0}},
       true},
      {"refused",
       Concat({beats, Bytes{0x7F, 0, 0}}),
       true,
       {{Pulled::Fault, 0}},
       false},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      FrameReader reader(1024);
      std::size_t at = 0;
      for (const auto& expected : c.pulls) {
        EXPECT_EQ(PullOnce(reader, c.bytes, at, piece, c.passBeats), expected);
      }
      // Only an end promises that all input was read. After a fault, the rest may be left
      // untouched.
      if (c.pulls.back().first == Pulled::Ended) {
        EXPECT_EQ(at, c.bytes.size()) << "read to the end";
        EXPECT_EQ(reader.HasPartial(), c.partialAtEnd);
      }
    }
  }

  // No memory for a large frame: it stops there, having read no more.
  TestMemory memory(0);
  FrameReader reader(4u << 20, &memory);
  const Bytes big = Request(1, "BIG", std::string(300 * 1024, 'b'));
  std::size_t at = 0;
  EXPECT_EQ(PullOnce(reader, big, at, 8192, true),
            std::make_pair(Pulled::NoRoom, 0));
  // Having no room must stop the reading, so the rest of the frame stays with the sender and is
  // not read and thrown away.
  EXPECT_LT(at, big.size());
}

}  // namespace
}  // namespace ZKIPC::Wire
