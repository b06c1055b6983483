// The library's own operations and the floors they are held against.
//
// A floor is the least that an operation can cost on the same bytes, coded
// inline with no call into the library:
//   floor.add.alloccopy   malloc of the block, one memcpy of all its bytes,
//                         free
//   floor.add.bounds      the checks a reader must make of an add-data
//                         block: size, payload offset and length
//   floor.reg.marshal     malloc of the block, strlen and memcpy of each
//                         string, free
//   floor.reg.strlen2     strlen of both strings in the block
//   floor.reg.bounds      the checks a reader must make of a registration
//                         block: size, text1 offset, a search for text1's
//                         terminator (it tells where text2 starts), and
//                         text2's terminator, which a block that ends in
//                         NUL holds without a search
//   floor.strlen          strlen of text2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QORVMail/MarshalledMsg.h"
#include "clerks/AddDataBlock.h"
#include "clerks/Coding.h"
#include "clerks/RegBlock.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"

namespace QORV::Bench {
namespace {

using benchmark::ClobberMemory;
using benchmark::DoNotOptimize;
using benchmark::State;

// The two strings of one (kind, length) case and a record over them.
struct RegInput {
  RegInput(TextKind kind, std::size_t length)
      : text1(MakeText(kind, length, 0)),
        text2(MakeText(kind, length, 5)),
        record(MakeRegRecord(text1, text2)) {
    Platform::CodePageOverride::Use(KindCodePage(kind));
  }
  std::string text1;
  std::string text2;
  QORVSymSrcRegData record;
};

// A clerk on a sending office: it marshals and unmarshals, and is never
// attached.
struct SendingSide {
  SendingSide() : office(PostOfficeRole::Sender), clerk(&office, 7, nullptr) {}
  ZKIPC::PostOffice office;
  Testing::TestClerk clerk;
};

std::string RegName(const char* what, TextKind kind, std::size_t length) {
  return std::string(what) + "/" + KindName(kind) + "/" +
         std::to_string(length);
}

std::string AddName(const char* what, std::size_t length) {
  return std::string(what) + "/" + std::to_string(length);
}

// --- registration -----------------------------------------------------

void RegMarshal(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  SendingSide side;
  ZKIPC::BlockMsg msg;
  for (auto _ : state) {
    if (!side.clerk.MarshallSymSrcRegMsg(in.record, msg)) {
      state.SkipWithError("marshalling failed");
      break;
    }
    DoNotOptimize(msg.data);
    Platform::ReleaseBlock(msg.data);
  }
}

void FloorRegMarshal(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  const char* text1 = in.text1.c_str();
  const char* text2 = in.text2.c_str();
  for (auto _ : state) {
    DoNotOptimize(text1);
    DoNotOptimize(text2);
    const std::size_t size1 = std::strlen(text1) + 1;
    const std::size_t size2 = std::strlen(text2) + 1;
    auto* block = static_cast<unsigned char*>(
        std::malloc(Wire::kRegImageSize + size1 + size2 + Wire::kSlackSize));
    if (block == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    std::memcpy(block + Wire::kRegImageSize, text1, size1);
    std::memcpy(block + Wire::kRegImageSize + size1, text2, size2);
    DoNotOptimize(block);
    ClobberMemory();
    std::free(block);
  }
}

// A block marshalled once, for the readers.
struct RegBlockInput : RegInput {
  RegBlockInput(TextKind kind, std::size_t length) : RegInput(kind, length) {
    marshalled = side.clerk.MarshallSymSrcRegMsg(record, msg);
  }
  ~RegBlockInput() {
    if (marshalled) Platform::ReleaseBlock(msg.data);
  }
  RegBlockInput(const RegBlockInput&) = delete;
  RegBlockInput& operator=(const RegBlockInput&) = delete;

  SendingSide side;
  ZKIPC::BlockMsg msg;
  bool marshalled = false;
};

void RegUnmarshal(State& state, TextKind kind, std::size_t length) {
  RegBlockInput in(kind, length);
  QORVSymSrcRegData out{};
  for (auto _ : state) {
    if (!in.side.clerk.UnmarshallSymSrcRegMsg(in.msg, out)) {
      state.SkipWithError("unmarshalling failed");
      break;
    }
    DoNotOptimize(out);
  }
}

void FloorRegStrlen2(State& state, TextKind kind, std::size_t length) {
  RegBlockInput in(kind, length);
  const char* block = static_cast<const char*>(in.msg.data);
  for (auto _ : state) {
    DoNotOptimize(block);
    const char* text1 = block + Wire::kRegImageSize;
    const std::size_t length1 = std::strlen(text1);
    const char* text2 = text1 + length1 + 1;
    const std::size_t length2 = std::strlen(text2);
    DoNotOptimize(length1);
    DoNotOptimize(length2);
  }
}

void FloorRegBounds(State& state, TextKind kind, std::size_t length) {
  RegBlockInput in(kind, length);
  const auto* block = static_cast<const unsigned char*>(in.msg.data);
  std::size_t size = in.msg.size;
  for (auto _ : state) {
    DoNotOptimize(block);
    DoNotOptimize(size);
    bool ok = size >= Wire::kRegFixedSize;
    const std::size_t text1At =
        Wire::DecodeFixed32(block + Wire::kRegText1OffsetAt);
    ok = ok && text1At < size;
    const void* end1 =
        ok ? std::memchr(block + text1At, 0, size - text1At) : nullptr;
    ok = end1 != nullptr;
    const std::size_t text2At =
        ok ? static_cast<std::size_t>(static_cast<const unsigned char*>(end1) -
                                      block) +
                 1
           : 0;
    // A block that ends in NUL holds text2's terminator: no search needed.
    ok = ok && text2At < size &&
         (block[size - 1] == 0 ||
          std::memchr(block + text2At, 0, size - text2At) != nullptr);
    DoNotOptimize(ok);
  }
}

void RegSize(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  const char* text2 = in.text2.c_str();
  for (auto _ : state) {
    DoNotOptimize(text2);
    std::size_t size = Wire::MeasureText(text2);
    DoNotOptimize(size);
  }
}

void FloorStrlen(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  const char* text2 = in.text2.c_str();
  for (auto _ : state) {
    DoNotOptimize(text2);
    std::size_t size = std::strlen(text2) + 1;
    DoNotOptimize(size);
  }
}

void RegRoundTrip(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  SendingSide side;
  ZKIPC::BlockMsg msg;
  QORVSymSrcRegData out{};
  for (auto _ : state) {
    if (!side.clerk.MarshallSymSrcRegMsg(in.record, msg)) {
      state.SkipWithError("marshalling failed");
      break;
    }
    const bool read = side.clerk.UnmarshallSymSrcRegMsg(msg, out);
    DoNotOptimize(out);
    Platform::ReleaseBlock(msg.data);
    if (!read) {
      state.SkipWithError("unmarshalling failed");
      break;
    }
  }
}

// One whole registration: the sending clerk marshals and sends, the post
// office delivers to the master's clerk, which reads the block and
// answers; the sender copies the information out, and the caller gives it
// back.
void RegPost(State& state, TextKind kind, std::size_t length) {
  RegInput in(kind, length);
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  SymbolTableClerk answering(&master);
  Testing::TestClerk clerk(&sender, 0, nullptr);
  for (auto _ : state) {
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = clerk.SendSymSrcRegMsg(in.record, &info, infoSize);
    DoNotOptimize(id);
    DoNotOptimize(info);
    clerk.DestroySymSrcInfo(&info);
    if (id != kAnsweredSsId || infoSize != kAnsweredInfoSize) {
      state.SkipWithError("registration not answered");
      break;
    }
  }
}

// --- add-data -----------------------------------------------------------

void AddMarshal(State& state, std::size_t length) {
  const std::vector<unsigned char> payload = MakePayload(length);
  const QORVAddData record = MakeAddRecord(payload);
  SendingSide side;
  // As an application sends: the block is owned by a MarshalledMsg, which
  // gives it back through the clerk.
  QORV::MarshalledMsg out(side.clerk);
  for (auto _ : state) {
    if (!side.clerk.MarshallAddDataMsg(record, out.Msg())) {
      state.SkipWithError("marshalling failed");
      break;
    }
    DoNotOptimize(out.Msg().data);
    out.Reset();
  }
}

void FloorAddAllocCopy(State& state, std::size_t length) {
  // The bytes of the block as the writer makes them, copied in one piece.
  const std::vector<unsigned char> image(
      Wire::AddDataBlockSize(static_cast<std::uint32_t>(length)), 0x5A);
  const unsigned char* source = image.data();
  const std::size_t size = image.size();
  for (auto _ : state) {
    DoNotOptimize(source);
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    std::memcpy(block, source, size);
    DoNotOptimize(block);
    ClobberMemory();
    std::free(block);
  }
}

// A block marshalled once, for the readers.
struct AddBlockInput {
  explicit AddBlockInput(std::size_t length)
      : payload(MakePayload(length)), record(MakeAddRecord(payload)) {
    marshalled = side.clerk.MarshallAddDataMsg(record, msg);
  }
  ~AddBlockInput() {
    if (marshalled) side.clerk.DestroyBlockMsgContents(msg.data);
  }
  AddBlockInput(const AddBlockInput&) = delete;
  AddBlockInput& operator=(const AddBlockInput&) = delete;

  std::vector<unsigned char> payload;
  QORVAddData record;
  SendingSide side;
  ZKIPC::BlockMsg msg;
  bool marshalled = false;
};

void AddUnmarshal(State& state, std::size_t length) {
  AddBlockInput in(length);
  QORVAddData out;
  for (auto _ : state) {
    if (!in.side.clerk.UnmarshallAddDataMsg(in.msg, out)) {
      state.SkipWithError("unmarshalling failed");
      break;
    }
    DoNotOptimize(out);
  }
}

void FloorAddBounds(State& state, std::size_t length) {
  AddBlockInput in(length);
  const auto* block = static_cast<const unsigned char*>(in.msg.data);
  std::size_t size = in.msg.size;
  for (auto _ : state) {
    DoNotOptimize(block);
    DoNotOptimize(size);
    const std::uint32_t payloadLength =
        Wire::DecodeFixed32(block + Wire::kAddLengthAt);
    const std::size_t payloadAt =
        Wire::DecodeFixed32(block + Wire::kAddPayloadOffsetAt);
    const bool ok = size >= Wire::kAddFixedSize &&
                    Wire::RangeInside(size, payloadAt, payloadLength);
    const unsigned char* data = block + payloadAt;
    DoNotOptimize(ok);
    DoNotOptimize(data);
  }
}

void AddRoundTrip(State& state, std::size_t length) {
  const std::vector<unsigned char> payload = MakePayload(length);
  const QORVAddData record = MakeAddRecord(payload);
  SendingSide side;
  ZKIPC::BlockMsg msg;
  QORVAddData out;
  for (auto _ : state) {
    if (!side.clerk.MarshallAddDataMsg(record, msg)) {
      state.SkipWithError("marshalling failed");
      break;
    }
    const bool read = side.clerk.UnmarshallAddDataMsg(msg, out);
    DoNotOptimize(out);
    side.clerk.DestroyBlockMsgContents(msg.data);
    if (!read) {
      state.SkipWithError("unmarshalling failed");
      break;
    }
  }
}

template <typename Fn>
void RegisterReg(const char* what, Fn fn) {
  for (TextKind kind : kTextKinds) {
    for (std::size_t length : kTextLengths) {
      benchmark::RegisterBenchmark(
          RegName(what, kind, length).c_str(),
          [fn, kind, length](State& state) { fn(state, kind, length); });
    }
  }
}

template <typename Fn>
void RegisterAdd(const char* what, Fn fn) {
  for (std::size_t length : kPayloadLengths) {
    benchmark::RegisterBenchmark(
        AddName(what, length).c_str(),
        [fn, length](State& state) { fn(state, length); });
  }
}

}  // namespace

void RegisterClerkBenchmarks() {
  RegisterAdd("add.marshal", AddMarshal);
  RegisterAdd("floor.add.alloccopy", FloorAddAllocCopy);
  RegisterAdd("add.unmarshal", AddUnmarshal);
  RegisterAdd("floor.add.bounds", FloorAddBounds);
  RegisterAdd("add.roundtrip", AddRoundTrip);

  RegisterReg("reg.marshal", RegMarshal);
  RegisterReg("floor.reg.marshal", FloorRegMarshal);
  RegisterReg("reg.unmarshal", RegUnmarshal);
  RegisterReg("floor.reg.strlen2", FloorRegStrlen2);
  RegisterReg("floor.reg.bounds", FloorRegBounds);
  RegisterReg("reg.size", RegSize);
  RegisterReg("floor.strlen", FloorStrlen);
  RegisterReg("reg.roundtrip", RegRoundTrip);
  RegisterReg("reg.post", RegPost);
}

}  // namespace QORV::Bench
