// qorvmail_bench: the shipped library's operations against their floors and
// against FlatBuffers, Protocol Buffers and Cap'n Proto, paired (Paired.h).
//
//   qorvmail_bench [Google Benchmark flags] [--results_out=FILE]
//
// The library takes its code page from the environment when it is loaded,
// so one process measures the text kinds of one code page: single-byte
// text and add-data where the library sees no lead bytes
// (LC_ALL=C.UTF-8), the double-byte kinds where it sees code page 932
// (LC_ALL=ja_JP.SJIS). scripts/bench.sh runs both.
#include <iostream>

#include "BenchSupport.h"
#include "Paired.h"

int main(int argc, char** argv) {
  return QORV::Bench::PairedMain(argc, argv, [] {
    const int codePage = QORV::Bench::LibraryCodePage();
    const auto kinds = QORV::Bench::KindsFor(codePage);
    if (kinds.empty()) {
      std::cerr << "qorvmail_bench: run with LC_ALL=C.UTF-8 or "
                   "LC_ALL=ja_JP.SJIS (the library's code page is neither "
                   "without lead bytes nor 932)\n";
      return false;
    }
    const bool addData = codePage == 0;
    QORV::Bench::RegisterClerkBenchmarks(kinds, addData);
    QORV::Bench::RegisterPeerBenchmarks(kinds, addData);
    return true;
  });
}
