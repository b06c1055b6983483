// The library's operations against their floors (Floors.h), through the
// shipped shared library and the floors' shared library alike; the same
// floors inlined into the loop as a second column ("inline"); and one whole
// registration through the stand-in post office, timed alone.
//
//   <op>:floor/...    the floor in libqorvmail_bench_floors.so
//   <op>:inline/...   the same floor, inline
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Floors.h"
#include "Paired.h"
#include "QORVMail/MarshalledMsg.h"

namespace QORV::Bench {
namespace {

using benchmark::ClobberMemory;
using benchmark::DoNotOptimize;

std::string RegName(const char* what, TextKind kind, std::size_t length) {
  return std::string(what) + "/" + KindName(kind) + "/" +
         std::to_string(length);
}

std::string AddName(const char* what, std::size_t length) {
  return std::string(what) + "/" + std::to_string(length);
}

// Marshal + release, `calls` times, on the inputs `in`; `marshal` gives the
// block it made, or null when it failed.
template <typename Input, typename Marshal, typename Release>
Side MarshalSide(std::shared_ptr<Input> in, Marshal marshal, Release release) {
  return [in, marshal, release](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      void* block = marshal(*in);
      if (block == nullptr) return false;
      DoNotOptimize(block);
      ClobberMemory();
      release(*in);
    }
    return true;
  };
}

// Reads of the block marshalled once into `in->msg`, `calls` times.
template <typename Input, typename Read>
Side ReadSide(std::shared_ptr<Input> in, Read read) {
  return [in, read](std::size_t calls) {
    if (!in->marshalled) return false;
    for (std::size_t i = 0; i < calls; ++i) {
      DoNotOptimize(in->msg);
      if (!read(*in)) return false;
      DoNotOptimize(in->out);
    }
    return true;
  };
}

// The library's marshal + release, as an application sends: the block is
// owned by a MarshalledMsg, which gives it back through the clerk; and the
// library's read, of `in`'s record.
template <typename Input>
Side LibraryMarshal(const std::shared_ptr<Input>& in) {
  return MarshalSide(
      in,
      [](Input& i) {
        return Marshal(i.side.clerk, i.record, i.owned.Msg())
                   ? i.owned.Msg().data
                   : nullptr;
      },
      [](Input& i) { i.owned.Reset(); });
}

template <typename Input>
Side LibraryRead(const std::shared_ptr<Input>& in) {
  return ReadSide(
      in, [](Input& i) { return Unmarshal(i.side.clerk, i.msg, i.out); });
}

// --- registration -----------------------------------------------------

struct RegInput {
  RegInput(TextKind kind, std::size_t length)
      : text1(MakeText(kind, length, 0)),
        text2(MakeText(kind, length, 5)),
        record(MakeRegRecord(text1, text2)) {}
  std::string text1;
  std::string text2;
  QORVSymSrcRegData record;
  SendingSide side;
  QORV::MarshalledMsg owned{side.clerk};  // the library's block
  ZKIPC::BlockMsg msg;                    // a floor's block
};

void RegisterRegMarshal(TextKind kind, std::size_t length) {
  RegisterPair(RegName("reg.marshal:floor", kind, length), [kind, length] {
    auto in = std::make_shared<RegInput>(kind, length);
    return Sides{LibraryMarshal(in),
                 MarshalSide(
                     in,
                     [](RegInput& i) {
                       return Floors::RegMarshal(i.record, i.msg) ? i.msg.data
                                                                  : nullptr;
                     },
                     [](RegInput& i) { Floors::Release(i.msg.data); })};
  });
  RegisterPair(RegName("reg.marshal:inline", kind, length), [kind, length] {
    auto in = std::make_shared<RegInput>(kind, length);
    return Sides{LibraryMarshal(in),
                 MarshalSide(
                     in,
                     [](RegInput& i) {
                       return Floors::Code::RegMarshal(i.record, i.msg)
                                  ? i.msg.data
                                  : nullptr;
                     },
                     [](RegInput& i) { Floors::Code::Release(i.msg.data); })};
  });
}

// A block marshalled once, for the readers.
struct RegBlockInput : RegInput {
  RegBlockInput(TextKind kind, std::size_t length) : RegInput(kind, length) {
    marshalled = side.clerk.MarshallSymSrcRegMsg(record, msg);
  }
  ~RegBlockInput() {
    if (marshalled) side.clerk.DestroyBlockMsgContents(msg.data);
  }
  RegBlockInput(const RegBlockInput&) = delete;
  RegBlockInput& operator=(const RegBlockInput&) = delete;

  bool marshalled = false;
  QORVSymSrcRegData out{};
};

void RegisterRegUnmarshal(TextKind kind, std::size_t length) {
  RegisterPair(RegName("reg.unmarshal:floor", kind, length), [kind, length] {
    auto in = std::make_shared<RegBlockInput>(kind, length);
    return Sides{LibraryRead(in), ReadSide(in, [](RegBlockInput& i) {
                   return Floors::RegRead(i.msg, i.out);
                 })};
  });
  RegisterPair(RegName("reg.unmarshal:inline", kind, length), [kind, length] {
    auto in = std::make_shared<RegBlockInput>(kind, length);
    return Sides{LibraryRead(in), ReadSide(in, [](RegBlockInput& i) {
                   return Floors::Code::RegRead(i.msg, i.out);
                 })};
  });
}

// One whole registration: the sending clerk marshals and sends, the post
// office delivers to the master's clerk, which reads the block and
// answers; the sender copies the information out, and the caller gives it
// back.
struct PostInput : RegInput {
  PostInput(TextKind kind, std::size_t length)
      : RegInput(kind, length),
        master(PostOfficeRole::Master, exchange),
        sender(PostOfficeRole::Sender, exchange),
        answering(&master),
        clerk(&sender, 0, nullptr) {}
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master;
  ZKIPC::PostOffice sender;
  SymbolTableClerk answering;
  BenchClerk clerk;
};

void RegisterRegPost(TextKind kind, std::size_t length) {
  RegisterPair(RegName("reg.post", kind, length), [kind, length] {
    auto in = std::make_shared<PostInput>(kind, length);
    return Sides{[in](std::size_t calls) {
                   for (std::size_t i = 0; i < calls; ++i) {
                     void* info = nullptr;
                     unsigned int infoSize = 0;
                     const short id = in->clerk.SendSymSrcRegMsg(
                         in->record, &info, infoSize);
                     DoNotOptimize(info);
                     in->clerk.DestroySymSrcInfo(&info);
                     if (id != kAnsweredSsId || infoSize != kAnsweredInfoSize)
                       return false;
                   }
                   return true;
                 },
                 Side()};
  });
}

// --- add-data -----------------------------------------------------------

struct AddInput {
  explicit AddInput(std::size_t length)
      : payload(MakePayload(length)), record(MakeAddRecord(payload)) {}
  std::vector<unsigned char> payload;
  QORVAddData record;
  SendingSide side;
  QORV::MarshalledMsg owned{side.clerk};  // the library's block
  ZKIPC::BlockMsg msg;                    // a floor's block, or one to read
  // The bytes of the block as the library writes it, for the floor's one
  // copy.
  std::vector<unsigned char> image;
};

std::shared_ptr<AddInput> AddInputWithImage(std::size_t length) {
  auto in = std::make_shared<AddInput>(length);
  if (in->side.clerk.MarshallAddDataMsg(in->record, in->msg)) {
    const auto* bytes = static_cast<const unsigned char*>(in->msg.data);
    in->image.assign(bytes, bytes + in->msg.size);
    in->side.clerk.DestroyBlockMsgContents(in->msg.data);
  }
  return in;
}

void RegisterAddMarshal(std::size_t length) {
  RegisterPair(AddName("add.marshal:floor", length), [length] {
    auto in = AddInputWithImage(length);
    return Sides{LibraryMarshal(in),
                 MarshalSide(
                     in,
                     [](AddInput& i) {
                       return !i.image.empty() &&
                                      Floors::AddMarshal(i.image.data(),
                                                         i.image.size(), i.msg)
                                  ? i.msg.data
                                  : nullptr;
                     },
                     [](AddInput& i) { Floors::Release(i.msg.data); })};
  });
  RegisterPair(AddName("add.marshal:inline", length), [length] {
    auto in = AddInputWithImage(length);
    return Sides{LibraryMarshal(in),
                 MarshalSide(
                     in,
                     [](AddInput& i) {
                       return !i.image.empty() &&
                                      Floors::Code::AddMarshal(
                                          i.image.data(), i.image.size(), i.msg)
                                  ? i.msg.data
                                  : nullptr;
                     },
                     [](AddInput& i) { Floors::Code::Release(i.msg.data); })};
  });
}

// A block marshalled once, for the readers.
struct AddBlockInput : AddInput {
  explicit AddBlockInput(std::size_t length) : AddInput(length) {
    marshalled = side.clerk.MarshallAddDataMsg(record, msg);
  }
  ~AddBlockInput() {
    if (marshalled) side.clerk.DestroyBlockMsgContents(msg.data);
  }
  AddBlockInput(const AddBlockInput&) = delete;
  AddBlockInput& operator=(const AddBlockInput&) = delete;

  bool marshalled = false;
  QORVAddData out;
};

void RegisterAddUnmarshal(std::size_t length) {
  RegisterPair(AddName("add.unmarshal:floor", length), [length] {
    auto in = std::make_shared<AddBlockInput>(length);
    return Sides{LibraryRead(in), ReadSide(in, [](AddBlockInput& i) {
                   return Floors::AddRead(i.msg, i.out);
                 })};
  });
  RegisterPair(AddName("add.unmarshal:inline", length), [length] {
    auto in = std::make_shared<AddBlockInput>(length);
    return Sides{LibraryRead(in), ReadSide(in, [](AddBlockInput& i) {
                   return Floors::Code::AddRead(i.msg, i.out);
                 })};
  });
}

}  // namespace

void RegisterClerkBenchmarks(const std::vector<TextKind>& kinds, bool addData) {
  if (addData) {
    for (std::size_t length : kPayloadLengths) {
      RegisterAddMarshal(length);
      RegisterAddUnmarshal(length);
    }
  }
  for (TextKind kind : kinds) {
    for (std::size_t length : kTextLengths) {
      RegisterRegMarshal(kind, length);
      RegisterRegUnmarshal(kind, length);
      RegisterRegPost(kind, length);
    }
  }
}

}  // namespace QORV::Bench
