// Paired measurement: an operation and what it is held against (its floor,
// or a peer library doing the same job), timed in alternation.
//
// Google Benchmark drives the runs: each pair is one benchmark whose
// iterations are rounds, and each repetition sets the pair's inputs up
// afresh. In a round both sides run the same number of calls, one after the
// other, in an order drawn at random; a round lasts about kRoundNs on the
// slower side. With --benchmark_enable_random_interleaving the repetitions
// of all pairs run in shuffled order, so that whatever else the machine
// does falls on every pair alike, and within a pair on both sides alike.
// Each round's times per call are written out; the table (Table.cpp)
// reports per pair the median of the per-round ratios and its
// interquartile range over all rounds, of all repetitions and of every
// process given, beside the median time per call of each side.
#ifndef QORVMAIL_BENCH_PAIRED_H_
#define QORVMAIL_BENCH_PAIRED_H_

#include <cstddef>
#include <functional>
#include <string>

namespace QORV::Bench {

// Makes `calls` calls of one side; false when a call failed.
using Side = std::function<bool(std::size_t calls)>;

struct Sides {
  Side ours;
  Side other;  // empty: `ours` is timed alone, with no ratio
};

// Sets up the inputs of one pair, outside the timing, and returns its
// sides, which may hold on to them.
using PairSetup = std::function<Sides()>;

// A round lasts about this long on the slower side.
inline constexpr double kRoundNs = 100e3;
// Rounds per repetition.
inline constexpr int kRoundsPerRepetition = 16;

void RegisterPair(const std::string& name, PairSetup setup);

// Runs the benchmarks registered by `registerAll` with Google Benchmark's
// flags and writes the rounds of all pairs. Arguments beside Google
// Benchmark's own:
//   --results_out=FILE   the rounds (default: standard output)
// The file has a line per round:
//   name ours_ns other_ns
// separated by tabs, times per call in nanoseconds; other_ns is 0 for a
// side timed alone. Returns 2 when `registerAll` fails or an argument is
// unknown, 1 when a pair stopped on a failed call or the file cannot be
// written, else 0.
int PairedMain(int argc, char** argv, const std::function<bool()>& registerAll);

}  // namespace QORV::Bench

#endif  // QORVMAIL_BENCH_PAIRED_H_
