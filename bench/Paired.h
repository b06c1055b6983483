// Paired measurement: an operation and what it is held against (its floor,
// or a peer library doing the same job), timed in alternation.
//
// Google Benchmark drives the runs: each pair is one benchmark whose
// iterations are rounds, and each repetition sets the pair's inputs up
// afresh. In a round both sides run the same number of calls, one after the
// other, in an order drawn at random; a round lasts about kRoundNs, or the
// pair's own length, on the slower side. With
// --benchmark_enable_random_interleaving the repetitions of all pairs run
// in shuffled order, so that whatever else the machine does falls on every
// pair alike, and within a pair on both sides alike. Each round's times per
// call are written out; the table (Table.cpp) reports per pair the median
// of the per-round ratios and its interquartile range over all rounds, of
// all repetitions and of every process given, beside the median time per
// call of each side.
//
// A side may come with a meter of what its calls cost elsewhere (the CPU
// time of a serving process), read before each of its batches: a round's
// cost is what the meter counted from that batch to the side's next one,
// so that work a batch leaves behind counts with it. A side whose batch
// holds more than its calls (it starts and stops other processes) may keep
// its own clock of the time that counts; a batch is otherwise timed whole.
#ifndef QORVMAIL_BENCH_PAIRED_H_
#define QORVMAIL_BENCH_PAIRED_H_

#include <cstddef>
#include <functional>
#include <string>

namespace QORV::Bench {

// Makes `calls` calls of one side; false when a call failed.
using Side = std::function<bool(std::size_t calls)>;
// A running total in nanoseconds: of what a side's calls cost, or of the
// time they took.
using Meter = std::function<double()>;

struct Sides {
  Side ours;
  Side other;  // empty: `ours` is timed alone, with no ratio
  // What each side's calls cost: both or neither, only with `other`.
  Meter oursCost = {};
  Meter otherCost = {};
  // Each side's own clock: both or neither.
  Meter oursClock = {};
  Meter otherClock = {};
};

// Sets up the inputs of one pair, outside the timing, and returns its
// sides, which may hold on to them.
using PairSetup = std::function<Sides()>;

// A round lasts about this long on the slower side.
inline constexpr double kRoundNs = 100e3;
// Rounds per repetition.
inline constexpr int kRoundsPerRepetition = 16;

// `roundNs`: how long a round lasts on the slower side.
void RegisterPair(const std::string& name, PairSetup setup,
                  double roundNs = kRoundNs);

// Runs the benchmarks registered by `registerAll` with Google Benchmark's
// flags and writes the rounds of all pairs. Arguments beside Google
// Benchmark's own:
//   --results_out=FILE   the rounds (default: standard output)
// The file has a line per round:
//   name ours_ns other_ns [ours_cost_ns other_cost_ns]
// separated by tabs, times and costs per call in nanoseconds; other_ns is
// 0 for a side timed alone, and the costs are there for a pair that
// counts them. Returns 2 when `registerAll` fails, an argument is unknown
// or no benchmark ran, 1 when a pair stopped on a failed call or the file
// cannot be written, else 0.
int PairedMain(int argc, char** argv, const std::function<bool()>& registerAll);

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_PAIRED_H_
