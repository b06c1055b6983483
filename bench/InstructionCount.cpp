// qorvmail_count: runs each of the library's operations and its floor a
// fixed number of times with callgrind collecting, one dump per case, for
// scripts/count-instructions.sh to count the instructions per call:
//
//   valgrind --tool=callgrind --collect-atstart=no qorvmail_count
//
// Like qorvmail_bench it calls the shipped library and the floors' library
// through their exported functions, and measures the text kinds of the
// code page that the library took from the environment.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Floors.h"

namespace QORV::Bench {
namespace {

using benchmark::DoNotOptimize;

// Calls per case under callgrind.
constexpr int kCalls = 1000;

// Runs `call` a few times to warm up, then kCalls times with callgrind
// collecting, and dumps what it collected under `name`.
void Count(const std::string& name, const std::function<bool()>& call) {
  for (int i = 0; i < 10; ++i) {
    if (!call()) {
      std::fprintf(stderr, "%s failed\n", name.c_str());
      return;
    }
  }
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < kCalls; ++i) call();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name.c_str());
}

// The library's marshal + release, and its read, of `in`'s record.
template <typename Input>
void CountLibrary(const std::string& what, const std::string& at,
                  const std::shared_ptr<Input>& in) {
  Count(what + ".marshal" + at, [in] {
    if (!Marshal(in->side.clerk, in->record, in->msg)) return false;
    DoNotOptimize(in->msg.data);
    in->side.clerk.DestroyBlockMsgContents(in->msg.data);
    return true;
  });
  Count(what + ".unmarshal" + at, [in] {
    return in->block != nullptr && Unmarshal(in->side.clerk, in->read, in->out);
  });
}

struct Reg {
  Reg(TextKind kind, std::size_t length)
      : text1(MakeText(kind, length, 0)),
        text2(MakeText(kind, length, 5)),
        record(MakeRegRecord(text1, text2)) {
    read.data = nullptr;
    if (side.clerk.MarshallSymSrcRegMsg(record, read)) block = read.data;
  }
  ~Reg() { side.clerk.DestroyBlockMsgContents(block); }
  Reg(const Reg&) = delete;
  Reg& operator=(const Reg&) = delete;
  std::string text1;
  std::string text2;
  QORVSymSrcRegData record;
  SendingSide side;
  ZKIPC::BlockMsg msg;
  ZKIPC::BlockMsg read;  // a block marshalled once
  void* block = nullptr;
  QORVSymSrcRegData out{};
};

void CountReg(TextKind kind, std::size_t length) {
  auto in = std::make_shared<Reg>(kind, length);
  const std::string at =
      std::string("/") + KindName(kind) + "/" + std::to_string(length);
  CountLibrary("reg", at, in);
  Count("floor.reg.marshal" + at, [in] {
    if (!Floors::RegMarshal(in->record, in->msg)) return false;
    DoNotOptimize(in->msg.data);
    Floors::Release(in->msg.data);
    return true;
  });
  Count("floor.reg.unmarshal" + at,
        [in] { return Floors::RegRead(in->read, in->out); });
}

struct Add {
  explicit Add(std::size_t length)
      : payload(MakePayload(length)), record(MakeAddRecord(payload)) {
    read.data = nullptr;
    if (side.clerk.MarshallAddDataMsg(record, read)) {
      block = read.data;
      const auto* bytes = static_cast<const unsigned char*>(block);
      image.assign(bytes, bytes + read.size);
    }
  }
  ~Add() { side.clerk.DestroyBlockMsgContents(block); }
  Add(const Add&) = delete;
  Add& operator=(const Add&) = delete;
  std::vector<unsigned char> payload;
  QORVAddData record;
  SendingSide side;
  ZKIPC::BlockMsg msg;
  ZKIPC::BlockMsg read;
  void* block = nullptr;
  std::vector<unsigned char> image;
  QORVAddData out;
};

void CountAdd(std::size_t length) {
  auto in = std::make_shared<Add>(length);
  const std::string at = "/" + std::to_string(length);
  CountLibrary("add", at, in);
  Count("floor.add.marshal" + at, [in] {
    if (in->image.empty() ||
        !Floors::AddMarshal(in->image.data(), in->image.size(), in->msg)) {
      return false;
    }
    DoNotOptimize(in->msg.data);
    Floors::Release(in->msg.data);
    return true;
  });
  Count("floor.add.unmarshal" + at,
        [in] { return Floors::AddRead(in->read, in->out); });
}

}  // namespace
}  // namespace QORV::Bench

int main() {
  using namespace QORV::Bench;
  const int codePage = LibraryCodePage();
  const std::vector<TextKind> kinds = KindsFor(codePage);
  if (kinds.empty()) {
    std::fprintf(stderr,
                 "qorvmail_count: run with LC_ALL=C.UTF-8 or "
                 "LC_ALL=ja_JP.SJIS\n");
    return 2;
  }
  if (codePage == 0) {
    for (std::size_t length : {std::size_t{1}, std::size_t{64}}) {
      CountAdd(length);
    }
  }
  for (TextKind kind : kinds) {
    for (std::size_t length : kTextLengths) CountReg(kind, length);
  }
  return 0;
}
