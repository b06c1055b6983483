// The same two records through FlatBuffers, Protocol Buffers and Cap'n
// Proto: encode from the caller's record, verify, and read back into a
// record of the library's shape (values, and pointers into the buffer),
// each paired with our marshal + unmarshal + release of the same record
// through the shipped library. The registration peers get the same text as
// we do, double-byte text included: only its length matters to them.
//
// Each peer runs twice (see Buffer): with the builder, message or first
// segment reused from one iteration to the next, its fastest use, and with
// a buffer of its own per message, as our marshalling makes a new block
// for each.
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "Paired.h"
#include "QORVMail/MarshalledMsg.h"
#include "Records.capnp.h"
#include "Records.pb.h"
#include "Records_generated.h"

namespace QORV::Bench {
namespace {

using benchmark::DoNotOptimize;

std::uint64_t SourceIdBits(const SourceId& id) {
  unsigned char bytes[8];
  bytes[0] = id.ssId;
  std::memcpy(bytes + 1, id.extension, sizeof id.extension);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[i];
  return bits;
}

SourceId SourceIdOf(std::uint64_t bits) {
  SourceId id(static_cast<unsigned char>(bits));
  for (std::size_t i = 0; i < sizeof id.extension; ++i) {
    id.extension[i] = static_cast<unsigned char>(bits >> (8 * (i + 1)));
  }
  return id;
}

std::uint32_t TailBits(const QORVAddData& record) {
  return static_cast<std::uint32_t>(record.tail[0]) |
         (static_cast<std::uint32_t>(record.tail[1]) << 8) |
         (static_cast<std::uint32_t>(record.tail[2]) << 16);
}

void SetTail(QORVAddData& record, std::uint32_t bits) {
  record.tail[0] = static_cast<unsigned char>(bits);
  record.tail[1] = static_cast<unsigned char>(bits >> 8);
  record.tail[2] = static_cast<unsigned char>(bits >> 16);
}

// The inputs of one pair: our side and the peer's encode the same record.
struct RegPeerInput {
  RegPeerInput(TextKind kind, std::size_t length)
      : text1(MakeText(kind, length, 0)),
        text2(MakeText(kind, length, 5)),
        record(MakeRegRecord(text1, text2)),
        bytes(2 * length) {}
  std::string text1;
  std::string text2;
  QORVSymSrcRegData record;
  std::size_t bytes;  // of strings
  SendingSide side;
  QORV::MarshalledMsg owned{side.clerk};
  QORVSymSrcRegData out{};
};

struct AddPeerInput {
  explicit AddPeerInput(std::size_t length)
      : payload(MakePayload(length)),
        record(MakeAddRecord(payload)),
        bytes(length) {}
  std::vector<unsigned char> payload;
  QORVAddData record;
  std::size_t bytes;  // of payload
  SendingSide side;
  QORV::MarshalledMsg owned{side.clerk};
  QORVAddData out;
};

// Our encode + decode: marshal, unmarshal and release through the library,
// the block owned by a MarshalledMsg as an application's is.
template <typename Input>
bool OurRoundTrip(Input& in) {
  if (!Marshal(in.side.clerk, in.record, in.owned.Msg())) return false;
  const bool read = Unmarshal(in.side.clerk, in.owned.Msg(), in.out);
  DoNotOptimize(in.out);
  in.owned.Reset();
  return read;
}

// How a peer's encoder gets its buffer.
enum class Buffer {
  // One builder, message or first segment for every iteration: no
  // allocation in the steady state. The peers' fastest use.
  Reused,
  // A buffer of its own for each message, sized for it up front and
  // released once read, as the clerks' blocks are.
  Owned,
};

// Room for `bytes` of strings or payload plus the peers' own framing.
std::size_t SizeHint(std::size_t bytes) { return bytes + 128; }

// --- FlatBuffers ------------------------------------------------------

namespace fbs = QorvBench::Fbs;

void FlatBuffersEncode(const QORVSymSrcRegData& record,
                       flatbuffers::FlatBufferBuilder& builder) {
  const auto text1 =
      builder.CreateString(record.text1, std::strlen(record.text1));
  const auto text2 =
      builder.CreateString(record.text2, std::strlen(record.text2));
  builder.Finish(fbs::CreateRegRecord(builder, record.value1, record.value2,
                                      text1, text2, record.value3));
}

void FlatBuffersEncode(const QORVAddData& record,
                       flatbuffers::FlatBufferBuilder& builder) {
  const auto payload = builder.CreateVector(
      static_cast<const std::uint8_t*>(record.data), record.length);
  builder.Finish(fbs::CreateAddRecord(
      builder, SourceIdBits(record.sourceId), record.extra0, record.extra1,
      record.extra2, record.extra3, record.extra4, TailBits(record), payload));
}

bool FlatBuffersDecode(const std::uint8_t* buffer, std::size_t size,
                       QORVSymSrcRegData& out) {
  flatbuffers::Verifier verifier(buffer, size);
  if (!verifier.VerifyBuffer<fbs::RegRecord>(nullptr)) return false;
  const auto* read = flatbuffers::GetRoot<fbs::RegRecord>(buffer);
  out.value1 = read->value1();
  out.value2 = read->value2();
  out.text1 = const_cast<char*>(read->text1()->c_str());
  out.text2 = const_cast<char*>(read->text2()->c_str());
  out.value3 = read->value3();
  return true;
}

bool FlatBuffersDecode(const std::uint8_t* buffer, std::size_t size,
                       QORVAddData& out) {
  flatbuffers::Verifier verifier(buffer, size);
  if (!verifier.VerifyBuffer<fbs::AddRecord>(nullptr)) return false;
  const auto* read = flatbuffers::GetRoot<fbs::AddRecord>(buffer);
  out.sourceId = SourceIdOf(read->source_id());
  out.extra0 = read->extra0();
  out.extra1 = read->extra1();
  out.extra2 = read->extra2();
  out.extra3 = read->extra3();
  out.extra4 = read->extra4();
  SetTail(out, read->tail());
  out.length = read->payload()->size();
  out.data = read->payload()->data();
  return true;
}

// `calls` round trips of `in`'s record; the reused builder lives with the
// side.
template <typename Input>
Side FlatBuffers(std::shared_ptr<Input> in, Buffer buffer) {
  auto reused =
      std::make_shared<flatbuffers::FlatBufferBuilder>(SizeHint(in->bytes));
  return [in, buffer, reused](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      bool read = false;
      if (buffer == Buffer::Owned) {
        flatbuffers::FlatBufferBuilder builder(SizeHint(in->bytes));
        FlatBuffersEncode(in->record, builder);
        const flatbuffers::DetachedBuffer owned = builder.Release();
        read = FlatBuffersDecode(owned.data(), owned.size(), in->out);
        DoNotOptimize(in->out);
      } else {
        reused->Clear();
        FlatBuffersEncode(in->record, *reused);
        read = FlatBuffersDecode(reused->GetBufferPointer(), reused->GetSize(),
                                 in->out);
        DoNotOptimize(in->out);
      }
      if (!read) return false;
    }
    return true;
  };
}

// --- Protocol Buffers ---------------------------------------------------

void ProtobufFill(const QORVSymSrcRegData& record,
                  qorvbench::pb::RegRecord& message) {
  message.set_value1(record.value1);
  message.set_value2(record.value2);
  message.set_text1(record.text1, std::strlen(record.text1));
  message.set_text2(record.text2, std::strlen(record.text2));
  message.set_value3(record.value3);
}

void ProtobufFill(const QORVAddData& record,
                  qorvbench::pb::AddRecord& message) {
  message.set_source_id(SourceIdBits(record.sourceId));
  message.set_extra0(record.extra0);
  message.set_extra1(record.extra1);
  message.set_extra2(record.extra2);
  message.set_extra3(record.extra3);
  message.set_extra4(record.extra4);
  message.set_tail(TailBits(record));
  message.set_payload(record.data, record.length);
}

void ProtobufRead(const qorvbench::pb::RegRecord& parsed,
                  QORVSymSrcRegData& out) {
  out.value1 = parsed.value1();
  out.value2 = parsed.value2();
  out.text1 = const_cast<char*>(parsed.text1().c_str());
  out.text2 = const_cast<char*>(parsed.text2().c_str());
  out.value3 = parsed.value3();
}

void ProtobufRead(const qorvbench::pb::AddRecord& parsed, QORVAddData& out) {
  out.sourceId = SourceIdOf(parsed.source_id());
  out.extra0 = static_cast<unsigned char>(parsed.extra0());
  out.extra1 = static_cast<unsigned char>(parsed.extra1());
  out.extra2 = static_cast<unsigned char>(parsed.extra2());
  out.extra3 = static_cast<unsigned char>(parsed.extra3());
  out.extra4 = static_cast<unsigned char>(parsed.extra4());
  SetTail(out, parsed.tail());
  out.length = static_cast<std::uint32_t>(parsed.payload().size());
  out.data = parsed.payload().data();
}

// The message objects are reused either way; Buffer decides whether the
// wire bytes go into a reused string or into a new one per message.
template <typename Message, typename Input>
Side Protobuf(std::shared_ptr<Input> in, Buffer buffer) {
  struct State {
    Message message;
    Message parsed;
    std::string reused;
  };
  auto state = std::make_shared<State>();
  return [in, buffer, state](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      ProtobufFill(in->record, state->message);
      bool read = false;
      if (buffer == Buffer::Owned) {
        const std::string wire = state->message.SerializeAsString();
        read = state->parsed.ParseFromArray(wire.data(),
                                            static_cast<int>(wire.size()));
      } else {
        const std::size_t size = state->message.ByteSizeLong();
        state->reused.resize(size);
        state->message.SerializeWithCachedSizesToArray(
            reinterpret_cast<std::uint8_t*>(state->reused.data()));
        read = state->parsed.ParseFromArray(state->reused.data(),
                                            static_cast<int>(size));
      }
      if (!read) return false;
      ProtobufRead(state->parsed, in->out);
      DoNotOptimize(in->out);
    }
    return true;
  };
}

// --- Cap'n Proto --------------------------------------------------------

namespace cp = qorvbench::capn;

void CapnpEncode(const QORVSymSrcRegData& record,
                 capnp::MessageBuilder& message) {
  auto root = message.initRoot<cp::RegRecord>();
  root.setValue1(record.value1);
  root.setValue2(record.value2);
  root.setText1(kj::StringPtr(record.text1, std::strlen(record.text1)));
  root.setText2(kj::StringPtr(record.text2, std::strlen(record.text2)));
  root.setValue3(record.value3);
}

void CapnpEncode(const QORVAddData& record, capnp::MessageBuilder& message) {
  auto root = message.initRoot<cp::AddRecord>();
  root.setSourceId(SourceIdBits(record.sourceId));
  root.setExtra0(record.extra0);
  root.setExtra1(record.extra1);
  root.setExtra2(record.extra2);
  root.setExtra3(record.extra3);
  root.setExtra4(record.extra4);
  root.setTail(TailBits(record));
  root.setPayload(kj::arrayPtr(static_cast<const kj::byte*>(record.data),
                               static_cast<std::size_t>(record.length)));
}

void CapnpDecode(capnp::MessageReader& reader, QORVSymSrcRegData& out) {
  const auto read = reader.getRoot<cp::RegRecord>();
  out.value1 = read.getValue1();
  out.value2 = read.getValue2();
  out.text1 = const_cast<char*>(read.getText1().cStr());
  out.text2 = const_cast<char*>(read.getText2().cStr());
  out.value3 = read.getValue3();
}

void CapnpDecode(capnp::MessageReader& reader, QORVAddData& out) {
  const auto read = reader.getRoot<cp::AddRecord>();
  out.sourceId = SourceIdOf(read.getSourceId());
  out.extra0 = read.getExtra0();
  out.extra1 = read.getExtra1();
  out.extra2 = read.getExtra2();
  out.extra3 = read.getExtra3();
  out.extra4 = read.getExtra4();
  SetTail(out, read.getTail());
  const auto payload = read.getPayload();
  out.length = static_cast<std::uint32_t>(payload.size());
  out.data = payload.begin();
}

// Reads the message where the builder left it: one segment, no copy.
template <typename Record>
void CapnpRoundTrip(capnp::MessageBuilder& message, Record& out) {
  capnp::SegmentArrayMessageReader reader(message.getSegmentsForOutput());
  CapnpDecode(reader, out);
  DoNotOptimize(out);
}

template <typename Input>
Side Capnp(std::shared_ptr<Input> in, Buffer buffer) {
  const auto words =
      static_cast<unsigned>(SizeHint(in->bytes) / sizeof(capnp::word));
  // The reused first segment must be zeroed; the builder zeroes it again
  // behind itself.
  auto first = std::make_shared<std::vector<capnp::word>>(words, capnp::word{});
  return [in, buffer, words, first](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      if (buffer == Buffer::Owned) {
        capnp::MallocMessageBuilder message(words);
        CapnpEncode(in->record, message);
        CapnpRoundTrip(message, in->out);
      } else {
        capnp::MallocMessageBuilder message(
            kj::arrayPtr(first->data(), first->size()));
        CapnpEncode(in->record, message);
        CapnpRoundTrip(message, in->out);
      }
    }
    return true;
  };
}

// Registers our round trip against `peer`'s, with its buffer reused and
// with one of its own per message, as
//   <record>.roundtrip:<peer>[-owned]/...
template <typename Input, typename MakeInput, typename PeerSide>
void RegisterPeer(const std::string& record, const char* peer,
                  const std::string& rest, MakeInput make, PeerSide peerSide) {
  for (Buffer buffer : {Buffer::Reused, Buffer::Owned}) {
    const std::string name = record + ".roundtrip:" + peer +
                             (buffer == Buffer::Owned ? "-owned" : "") + rest;
    RegisterPair(name, [make, peerSide, buffer] {
      std::shared_ptr<Input> in = make();
      Side ours = [in](std::size_t calls) {
        for (std::size_t i = 0; i < calls; ++i) {
          if (!OurRoundTrip(*in)) return false;
        }
        return true;
      };
      return Sides{std::move(ours), peerSide(in, buffer)};
    });
  }
}

template <typename Input, typename Message, typename MakeInput>
void RegisterPeers(const std::string& record, const std::string& rest,
                   MakeInput make) {
  RegisterPeer<Input>(record, "flatbuffers", rest, make, FlatBuffers<Input>);
  RegisterPeer<Input>(record, "protobuf", rest, make, Protobuf<Message, Input>);
  RegisterPeer<Input>(record, "capnp", rest, make, Capnp<Input>);
}

}  // namespace

void RegisterPeerBenchmarks(const std::vector<TextKind>& kinds, bool addData) {
  if (addData) {
    for (std::size_t length : kPayloadLengths) {
      RegisterPeers<AddPeerInput, qorvbench::pb::AddRecord>(
          "add", "/" + std::to_string(length),
          [length] { return std::make_shared<AddPeerInput>(length); });
    }
  }
  for (TextKind kind : kinds) {
    for (std::size_t length : kTextLengths) {
      RegisterPeers<RegPeerInput, qorvbench::pb::RegRecord>(
          "reg",
          std::string("/") + KindName(kind) + "/" + std::to_string(length),
          [kind, length] {
            return std::make_shared<RegPeerInput>(kind, length);
          });
    }
  }
}

}  // namespace QORV::Bench
