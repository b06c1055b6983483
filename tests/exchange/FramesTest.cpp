// The frames between processes: their bytes, and a reader that takes
// hostile input in pieces of any size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Frames.h"

namespace ZKIPC::Wire {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds frames as byte vectors, feeds them to a FrameReader in pieces of a chosen size and
// compares what comes out as text. Headers come from the encoders under test, so one test first
// pins their bytes down, and the refusal cases then spoil single bytes of valid frames. Reading
// follows a fixed cycle: take frames until the reader wants more, ask for space, copy, commit. The
// tests of large lengths watch the reader's capacity as well as its results.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Request(std::uint32_t id, const char* name, const std::string& payload) {
  unsigned char header[kRequestFixedSize];
  // The zeroed array and the copy limit of one less than its size keep the name terminated and its
  // unused bytes zero.
  char fullName[kNameSize] = {};
  std::strncpy(fullName, name, sizeof fullName - 1);
  EncodeRequestHeader(header, id, fullName,
                      static_cast<std::uint32_t>(payload.size()));
  return Concat(Bytes(header, header + sizeof header),
                Bytes(payload.begin(), payload.end()));
}

Bytes Reply(std::uint32_t id, Status status, bool hasBlob,
            const std::string& blob) {
  unsigned char header[kReplyFixedSize];
  EncodeReplyHeader(header, id, status, hasBlob,
                    static_cast<std::uint32_t>(blob.size()));
  return Concat(Bytes(header, header + sizeof header),
                Bytes(blob.begin(), blob.end()));
}

// Feeds `bytes` to `reader` in pieces of at most `piece` bytes and collects
// the frames as text, "fault" when it refused.
std::vector<std::string> ReadAll(FrameReader& reader, const Bytes& bytes,
                                 std::size_t piece) {
  std::vector<std::string> seen;
  std::size_t at = 0;
  // Asks for frames before feeding more, because one committed piece can complete several of them.
  for (;;) {
    Frame frame;
    const FrameReader::Result result = reader.Next(frame);
    if (result == FrameReader::Result::Fault) {
      seen.emplace_back("fault");
      return seen;
    }
    if (result == FrameReader::Result::Frame) {
      // The text reads kind, id, the fields of that kind, then the payload: "2:1:A.B:payload" is a
      // request with id 1, and "3:1:0+:answer" a reply with status 0 and a blob.
      std::string text = std::to_string(static_cast<int>(frame.kind)) + ":" +
                         std::to_string(frame.id) + ":";
      if (frame.kind == FrameKind::Request) {
        text += std::string(reinterpret_cast<const char*>(frame.name)) + ":";
      }
      if (frame.kind == FrameKind::Reply) {
        text += std::to_string(static_cast<int>(frame.status)) +
                (frame.hasBlob ? "+" : "-") + ":";
      }
      if (frame.kind == FrameKind::Hello) {
        text += std::to_string(frame.maxBody) + ":";
      }
      text +=
          std::string(reinterpret_cast<const char*>(frame.bytes), frame.length);
      seen.push_back(text);
      continue;
    }
    // Ends only when the reader wants more and the input is used up, so no finished frame is left
    // unread.
    if (at == bytes.size()) return seen;
    const FrameReader::Room room = reader.Space();
    // The reader may offer less room than a piece holds, so the copy is bounded by the room, the
    // piece and the bytes left.
    const std::size_t count = std::min({room.size, piece, bytes.size() - at});
    std::memcpy(room.data, bytes.data() + at, count);
    reader.Commit(count);
    at += count;
  }
}

TEST(FramesTest, WritesEachKindAsItsLayoutSays) {
  const Bytes hello =
      EncodeHello(0x01020304, reinterpret_cast<const unsigned char*>("ab"), 2);
  // Numbers go lowest byte first. The version starts at offset 5, the body limit at 7 and the
  // token length at 11; the refusal test overwrites bytes by these offsets.
  EXPECT_EQ(hello, (Bytes{0x01, 0x5A, 0x4B, 0x49, 0x50, 0x01, 0x00, 0x04, 0x03,
                          0x02, 0x01, 0x02, 0x00, 'a', 'b'}));

  Bytes request = Request(0x0A0B0C0D, "QORV.X", "hi");
  ASSERT_EQ(request.size(), kRequestFixedSize + 2);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 5),
            (Bytes{0x02, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(std::string(request.begin() + 5, request.begin() + 11), "QORV.X");
  // The name starts at offset 5 and takes 6 bytes; 26 zeros fill its 32-byte field up to the
  // payload length at offset 37.
  EXPECT_EQ(Bytes(request.begin() + 11, request.begin() + 37), Bytes(26, 0));
  EXPECT_EQ(Bytes(request.begin() + 37, request.end()),
            (Bytes{0x02, 0x00, 0x00, 0x00, 'h', 'i'}));

  // The status starts at offset 5, the blob flag is at 9 and the blob length starts at 10.
  EXPECT_EQ(Reply(7, Status::HandlerFailed, true, "z"),
            (Bytes{0x03, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01,
                   0x01, 0x00, 0x00, 0x00, 'z'}));
}

TEST(FramesTest, ReadsFramesWhateverPiecesTheyComeIn) {
  const Bytes stream =
      Concat(Concat(EncodeHello(64, nullptr, 0), Request(1, "A.B", "payload")),
             Concat(Reply(1, Status::Ok, true, "answer"),
                    Concat(Reply(2, Status::Unanswered, false, ""),
                           Request(3, "EMPTY", ""))));
  const std::vector<std::string> expected = {
      "1:0:64:", "2:1:A.B:payload", "3:1:0+:answer", "3:2:3-:", "2:3:EMPTY:"};
  // Pieces of one byte split every field of more than one byte, while the whole stream at once
  // puts all five frames into the reader's hands together.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader(1024);
    EXPECT_EQ(ReadAll(reader, stream, piece), expected);
    EXPECT_FALSE(reader.HasPartial());
  }
}

TEST(FramesTest, RefusesWhatNoPeerOfOursSends) {
  Bytes badMagic = EncodeHello(1, nullptr, 0);
  badMagic[2] = 'x';
  Bytes badVersion = EncodeHello(1, nullptr, 0);
  badVersion[5] = 2;
  Bytes longToken = EncodeHello(1, nullptr, 0);
  longToken[11] = 0x01;
  longToken[12] = 0x01;  // 257 bytes
  Bytes badStatus = Reply(1, Status::Ok, false, "");
  badStatus[5] = 4;  // HostGone is never a delivery's
  Bytes badFlag = Reply(1, Status::Ok, true, "");
  badFlag[9] = 2;
  // The length stays 1 while the flag is cleared, so the header contradicts itself.
  Bytes lengthWithoutBlob = Reply(1, Status::Ok, true, "x");
  lengthWithoutBlob[9] = 0;
  // One byte above the limit of 100 given to the readers below.
  const Bytes requestTooLong = Request(1, "A", std::string(101, 'x'));
  const Bytes replyTooLong = Reply(1, Status::Ok, true, std::string(101, 'x'));

  const struct {
    const char* name;
    Bytes bytes;
    FrameFault fault;
  } cases[] = {
      {"unknown kind", {0x00}, FrameFault::UnknownKind},
      {"kind 4", {0x04, 0, 0, 0}, FrameFault::UnknownKind},
      {"bad magic", badMagic, FrameFault::BadMagic},
      {"bad version", badVersion, FrameFault::BadVersion},
      {"token too long", longToken, FrameFault::TokenTooLong},
      {"status of the way", badStatus, FrameFault::BadStatus},
      {"blob flag 2", badFlag, FrameFault::BadBlobFlag},
      {"length without blob", lengthWithoutBlob, FrameFault::BadBlobFlag},
      {"request above the limit", requestTooLong, FrameFault::TooLong},
      {"reply above the limit", replyTooLong, FrameFault::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(100);
    // A good frame first: a refusal ends only what comes after it.
    const Bytes stream = Concat(Request(9, "OK", "fine"), c.bytes);
    // Pieces of 3 bytes need not end where the good frame does, so it must still come out whole
    // when bad bytes follow it in the same piece.
    EXPECT_EQ(ReadAll(reader, stream, 3),
              (std::vector<std::string>{"2:9:OK:fine", "fault"}));
    EXPECT_EQ(reader.fault(), c.fault);
    Frame frame;
    EXPECT_EQ(reader.Next(frame), FrameReader::Result::Fault)
        << "stays refused";
  }
}

TEST(FramesTest, RefusesALengthBeforeItAllocatesForIt) {
  FrameReader reader(64u << 20);
  Bytes header = Request(1, "BIG", "");
  // Offsets 37 to 40 hold the payload length, so the header claims a body that never arrives.
  header[37] = 0xFF;
  header[38] = 0xFF;
  header[39] = 0xFF;
  header[40] = 0xFF;  // 4 GiB - 1
  EXPECT_EQ(ReadAll(reader, header, header.size()),
            std::vector<std::string>{"fault"});
  EXPECT_EQ(reader.fault(), FrameFault::TooLong);
  EXPECT_LE(reader.capacity(), 16u * 1024);

  // Within the limit the buffer grows as the bytes come, not at once.
  FrameReader patient(64u << 20);
  Bytes accepted = Request(1, "BIG", "");
  accepted[39] = 0x00;
  // The highest byte of the length: 0x02000000 is 32 MiB, below the limit of 64 MiB, so the reader
  // waits instead of refusing.
  accepted[40] = 0x02;  // 32 MiB
  EXPECT_TRUE(ReadAll(patient, accepted, accepted.size()).empty());
  EXPECT_TRUE(patient.HasPartial());
  EXPECT_LE(patient.capacity(), 64u * 1024);
}

TEST(FramesTest, EveryPrefixOfAFrameWaitsForTheRest) {
  const Bytes frames[] = {
      EncodeHello(5, reinterpret_cast<const unsigned char*>("tok"), 3),
      Request(2, "NAME", "abc"), Reply(2, Status::Ok, true, "abc")};
  for (const Bytes& whole : frames) {
    // Starts at 1 because an empty prefix is no partial frame, and stops one byte short of the
    // whole.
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
    }
  }
}

TEST(FramesTest, GivesBackTheMemoryOfALargeFrameOnceItIsRead) {
  FrameReader reader(1u << 20);
  const Bytes big = Request(1, "BIG", std::string(512 * 1024, 'b'));
  ASSERT_EQ(ReadAll(reader, big, 4096).size(), 1u);
  // The payload is handed out as one contiguous run, so the buffer has to grow to the frame's
  // size.
  EXPECT_GE(reader.capacity(), big.size());
  // Capacity is checked only after another frame has been read, so the memory may be given back as
  // late as that.
  EXPECT_EQ(ReadAll(reader, Request(2, "SMALL", "s"), 64).size(), 1u);
  EXPECT_LE(reader.capacity(), 16u * 1024);
}

}  // namespace
}  // namespace ZKIPC::Wire
