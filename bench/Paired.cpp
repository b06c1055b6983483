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
  // Per call, from the cost meters; negative for a pair that has none.
  double oursCost = -1;
  double otherCost = -1;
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

// Nanoseconds that `calls` calls of `side` take, by its own `clock` if it
// keeps one; negative when one failed.
double Time(const Side& side, const Meter& clock, std::size_t calls) {
  if (clock) {
    const double start = clock();
    return side(calls) ? clock() - start : -1;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool ok = side(calls);
  const auto stop = std::chrono::steady_clock::now();
  if (!ok) return -1;
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// Calls per round: enough for the slower side to take about `roundNs`.
// Runs each side once first, so that neither starts cold.
std::size_t CallsPerRound(const Sides& sides, double roundNs) {
  std::size_t calls = 1;
  for (;;) {
    const double ours = Time(sides.ours, sides.oursClock, calls);
    const double other =
        sides.other ? Time(sides.other, sides.otherClock, calls) : 0;
    if (ours < 0 || other < 0) return 0;
    const double slower = std::max(ours, other);
    if (slower >= roundNs || calls >= (std::size_t{1} << 30)) return calls;
    // Aim a little past the target, growing at most tenfold per step.
    const double scale = slower > 0 ? 1.2 * roundNs / slower : 10;
    calls = std::max(calls + 1,
                     static_cast<std::size_t>(static_cast<double>(calls) *
                                              std::min(scale, 10.0)));
  }
}

// The readings of one side's meter in one repetition: one before each of
// its batches and one at the end. Without a meter, it records nothing.
class Readings {
 public:
  explicit Readings(const Meter& meter) : meter_(meter) {}
  void Take() {
    if (meter_) readings_.push_back(meter_());
  }
  // What the meter counted from the batch of round `round` to the next.
  double PerCall(std::size_t round, double calls) const {
    return (readings_[round + 1] - readings_[round]) / calls;
  }

 private:
  const Meter& meter_;
  std::vector<double> readings_;
};

void RunPair(benchmark::State& state, const std::string& name,
             const PairSetup& setup, double roundNs) {
  const Sides sides = setup();
  const std::size_t calls = CallsPerRound(sides, roundNs);
  if (calls == 0) {
    AnyFailed() = true;
    state.SkipWithError("a call failed");
    return;
  }
  const auto perCall = static_cast<double>(calls);
  Readings oursReadings(sides.oursCost);
  Readings otherReadings(sides.otherCost);
  auto ours = [&] {
    oursReadings.Take();
    return Time(sides.ours, sides.oursClock, calls);
  };
  auto other = [&] {
    otherReadings.Take();
    return Time(sides.other, sides.otherClock, calls);
  };
  std::vector<Round> rounds;
  for (auto _ : state) {
    double oursNs = 0;
    double otherNs = 0;
    if (!sides.other) {
      oursNs = ours();
    } else if ((Coin()() & 1) != 0) {
      oursNs = ours();
      otherNs = other();
    } else {
      otherNs = other();
      oursNs = ours();
    }
    if (oursNs < 0 || otherNs < 0) {
      AnyFailed() = true;
      state.SkipWithError("a call failed");
      return;
    }
    rounds.push_back({oursNs / perCall, otherNs / perCall});
    state.SetIterationTime((oursNs + otherNs) * 1e-9);
  }
  if (sides.oursCost && sides.otherCost) {
    oursReadings.Take();
    otherReadings.Take();
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      rounds[i].oursCost = oursReadings.PerCall(i, perCall);
      rounds[i].otherCost = otherReadings.PerCall(i, perCall);
    }
  }
  std::vector<Round>& all = Rounds()[name];
  all.insert(all.end(), rounds.begin(), rounds.end());
  state.counters["calls"] = perCall;
}

void WriteRounds(std::FILE* out) {
  std::fprintf(out,
               "# name\tours_ns\tother_ns\t[ours_cost_ns\tother_cost_ns]\n");
  for (const auto& [name, rounds] : Rounds()) {
    for (const Round& round : rounds) {
      std::fprintf(out, "%s\t%.6g\t%.6g", name.c_str(), round.oursNs,
                   round.otherNs);
      if (round.oursCost >= 0) {
        std::fprintf(out, "\t%.6g\t%.6g", round.oursCost, round.otherCost);
      }
      std::fputc('\n', out);
    }
  }
}

}  // namespace

void RegisterPair(const std::string& name, PairSetup setup, double roundNs) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [name, setup, roundNs](benchmark::State& state) {
                                 RunPair(state, name, setup, roundNs);
                               })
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
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter that matches nothing measures nothing: not a pass.
  if (ran == 0) {
    std::cerr << "no benchmark ran\n";
    return 2;
  }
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
