// The benchmark suite of the clerks: the usual Google Benchmark report on
// standard error, then the ratio table (Markdown) on standard output.
//
//   qorvmail_bench [benchmark flags] [--ratio_table_out=FILE]
//
// The exit status is 0 whether or not the goals are met; the table says.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "BenchSupport.h"
#include "RatioTable.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tableFile;
  constexpr char kTableFlag[] = "--ratio_table_out=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kTableFlag, sizeof kTableFlag - 1) == 0) {
      tableFile = argv[i] + sizeof kTableFlag - 1;
    } else {
      std::cerr << "unknown argument: " << argv[i] << "\n";
      return 2;
    }
  }

  QORV::Bench::RegisterClerkBenchmarks();
  QORV::Bench::RegisterPeerBenchmarks();

  QORV::Bench::CollectingReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  QORV::Bench::WriteRatioTable(reporter, std::cout);
  if (!tableFile.empty()) {
    std::ofstream file(tableFile);
    QORV::Bench::WriteRatioTable(reporter, file);
    if (!file) {
      std::cerr << "cannot write " << tableFile << "\n";
      return 1;
    }
  }
  return 0;
}
