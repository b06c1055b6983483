#include "Paired.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <vector>

namespace QORV::Bench {
namespace {

struct Round {
  double oursNs;   // per call
  double otherNs;  // per call; 0 when timed alone
};

// Every round of every pair, by name, over all repetitions.
std::map<std::string, std::vector<Round>>& Rounds() {
  static std::map<std::string, std::vector<Round>> rounds;
  return rounds;
}

// Set when a pair stopped on a failed call, for the exit status.
bool& AnyFailed() {
  static bool failed = false;
  return failed;
}

std::mt19937& Coin() {
  static std::mt19937 coin{std::random_device{}()};
  return coin;
}

// Nanoseconds that `calls` calls of `side` take; negative when one failed.
double Time(const Side& side, std::size_t calls) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = side(calls);
  const auto stop = std::chrono::steady_clock::now();
  if (!ok) return -1;
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// Calls per round: enough for the slower side to take about kRoundNs. Runs
// each side once first, so that neither starts cold.
std::size_t CallsPerRound(const Sides& sides) {
  std::size_t calls = 1;
  for (;;) {
    const double ours = Time(sides.ours, calls);
    const double other = sides.other ? Time(sides.other, calls) : 0;
    if (ours < 0 || other < 0) return 0;
    const double slower = std::max(ours, other);
    if (slower >= kRoundNs || calls >= (std::size_t{1} << 30)) return calls;
    // Aim a little past the target, growing at most tenfold per step.
    const double scale = slower > 0 ? 1.2 * kRoundNs / slower : 10;
    calls = std::max(calls + 1,
                     static_cast<std::size_t>(static_cast<double>(calls) *
                                              std::min(scale, 10.0)));
  }
}

void RunPair(benchmark::State& state, const std::string& name,
             const PairSetup& setup) {
  const Sides sides = setup();
  const std::size_t calls = CallsPerRound(sides);
  if (calls == 0) {
    AnyFailed() = true;
    state.SkipWithError("a call failed");
    return;
  }
  std::vector<Round>& rounds = Rounds()[name];
  const auto perCall = static_cast<double>(calls);
  for (auto _ : state) {
    double ours = 0;
    double other = 0;
    if (!sides.other) {
      ours = Time(sides.ours, calls);
    } else if ((Coin()() & 1) != 0) {
      ours = Time(sides.ours, calls);
      other = Time(sides.other, calls);
    } else {
      other = Time(sides.other, calls);
      ours = Time(sides.ours, calls);
    }
    if (ours < 0 || other < 0) {
      AnyFailed() = true;
      state.SkipWithError("a call failed");
      return;
    }
    rounds.push_back({ours / perCall, other / perCall});
    state.SetIterationTime((ours + other) * 1e-9);
  }
  state.counters["calls"] = perCall;
}

void WriteRounds(std::FILE* out) {
  std::fprintf(out, "# name\tours_ns\tother_ns\n");
  for (const auto& [name, rounds] : Rounds()) {
    for (const Round& round : rounds) {
      std::fprintf(out, "%s\t%.6g\t%.6g\n", name.c_str(), round.oursNs,
                   round.otherNs);
    }
  }
}

}  // namespace

void RegisterPair(const std::string& name, PairSetup setup) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [name, setup](benchmark::State& state) { RunPair(state, name, setup); })
      ->Iterations(kRoundsPerRepetition)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

int PairedMain(int argc, char** argv,
               const std::function<bool()>& registerAll) {
  benchmark::Initialize(&argc, argv);
  std::string resultsFile;
  constexpr char kResultsFlag[] = "--results_out=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kResultsFlag, sizeof kResultsFlag - 1) == 0) {
      resultsFile = argv[i] + sizeof kResultsFlag - 1;
    } else {
      std::cerr << "unknown argument: " << argv[i] << "\n";
      return 2;
    }
  }
  if (!registerAll()) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int status = AnyFailed() ? 1 : 0;
  if (AnyFailed()) std::cerr << "a pair stopped on a failed call\n";
  if (resultsFile.empty()) {
    WriteRounds(stdout);
    return status;
  }
  std::FILE* file = std::fopen(resultsFile.c_str(), "w");
  if (file == nullptr) {
    std::cerr << "cannot write " << resultsFile << "\n";
    return 1;
  }
  WriteRounds(file);
  if (std::fclose(file) != 0) {
    std::cerr << "cannot write " << resultsFile << "\n";
    return 1;
  }
  return status;
}

}  // namespace QORV::Bench
