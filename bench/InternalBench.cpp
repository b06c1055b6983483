// qorvmail_bench_internal: INTERNAL. Links the library's objects instead of
// the shipped library, to time what a user cannot call on its own: the
// size rule (the size of a string in a block by the code page's lead
// bytes), by each scan path that this CPU can run, against strlen + 1 (the
// floor, Floors.h, linked in the same way: a direct call). The shipped
// library's own figures come from qorvmail_bench.
//
//   qorvmail_bench_internal [Google Benchmark flags] [--results_out=FILE]
//
// Registered as size.<path>:strlen/<text>/<bytes>.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Floors.h"
#include "Paired.h"
#include "clerks/RegBlock.h"
#include "platform/CodePageOverride.h"
#include "platform/LeadBytes.h"

namespace QORV::Bench {
namespace {

using benchmark::DoNotOptimize;

struct Kind {
  TextKind kind;
  unsigned int codePage;
};

// `calls` sizes of `text` by `size`.
template <typename Size>
Side SizeSide(std::shared_ptr<std::string> text, Size size) {
  return [text, size](std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      const char* t = text->c_str();
      DoNotOptimize(t);
      std::size_t bytes = size(t);
      DoNotOptimize(bytes);
    }
    return true;
  };
}

struct Path {
  Platform::LeadScan scan;
  const char* name;
};

void RegisterSize(const Path& path, const Kind& kind, std::size_t length) {
  const std::string name = std::string("size.") + path.name + ":strlen/" +
                           KindName(kind.kind) + "/" + std::to_string(length);
  RegisterPair(name, [path, kind, length] {
    auto text = std::make_shared<std::string>(MakeText(kind.kind, length, 5));
    Platform::CodePageOverride::Use(kind.codePage);
    Platform::CodePageOverride::ForceScan(path.scan);
    return Sides{SizeSide(text, Wire::MeasureText),
                 SizeSide(text, Floors::TextSize)};
  });
}

}  // namespace
}  // namespace QORV::Bench

int main(int argc, char** argv) {
  using namespace QORV::Bench;
  return PairedMain(argc, argv, [] {
    using QORV::Platform::LeadScan;
    for (const Path& path :
         {Path{LeadScan::Scalar, "scalar"}, Path{LeadScan::Sse2, "sse2"},
          Path{LeadScan::Avx2, "avx2"}}) {
      if (!QORV::Platform::CanRun(path.scan)) continue;
      for (const Kind& kind :
           {Kind{TextKind::Dbcs, 932}, Kind{TextKind::DbcsLeadRun, 932},
            Kind{TextKind::GbkLeadRun, 936}}) {
        for (std::size_t length : kTextLengths) {
          RegisterSize(path, kind, length);
        }
      }
    }
    return true;
  });
}
