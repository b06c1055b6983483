#!/usr/bin/env bash
# Benchmarks the shipped library against its floors and against
# FlatBuffers, Protocol Buffers and Cap'n Proto, paired (bench/Paired.h),
# twice, and prints the tables (Markdown) with the second run's ratios
# beside the first's.
#
#   scripts/bench.sh [--once] [Google Benchmark flags...]
#
# Installs what is missing first (scripts/install-deps.sh, as root), builds
# the linux-release preset with the benchmarks in build/bench-release, and
# runs, pinned to one core, in each run: qorvmail_bench without lead bytes
# (LC_ALL=C.UTF-8: add-data and single-byte registration), qorvmail_bench
# in code page 932 (LC_ALL=ja_JP.SJIS: double-byte registration), and the
# internal suite of the size rule (qorvmail_bench_internal). --once runs
# once, without the second run. Extra flags go to every benchmark binary,
# e.g. --benchmark_filter='add\.' or --benchmark_repetitions=4 for a quick
# look.
#
# In build/bench-release: the rounds of each run (run<N>-*.tsv), the
# console reports (bench-console.txt) and the tables, also printed
# (bench-table.md).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2
if [[ ${1:-} = --once ]]; then
  runs=1
  shift
fi

# The peers and the double-byte locale, as the test command has them.
bash scripts/install-deps.sh

build=build/bench-release
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_BENCH=ON &&
       cmake --build "$build" -j"$(nproc)" --target benchmarks; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

# One core, away from core 0 where the machine's own interrupts land.
pin=()
core=0
if command -v taskset >/dev/null && (($(nproc) > 1)); then
  core=$(($(nproc) - 1))
  pin=(taskset -c "$core")
fi

# A run is four processes of each suite, one after the other, so that what
# differs from one process to the next (where the heap puts the inputs)
# shows in the spread; each process runs 6 repetitions of 16 rounds per
# pair, the repetitions of all pairs in shuffled order.
processes=8
flags=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
       --benchmark_color=false "$@")
console=$build/bench-console.txt
: >"$console"
load() { cut -d' ' -f1-3 /proc/loadavg; }
loads=()
for ((run = 1; run <= runs; ++run)); do
  echo "Run $run of $runs (about half a minute); console report in $console" >&2
  loads+=("$(load)")
  rm -f "$build/run$run"-*.tsv
  for ((p = 1; p <= processes; ++p)); do
    LC_ALL=C.UTF-8 "${pin[@]}" "$build/bin/qorvmail_bench" "${flags[@]}" \
      --results_out="$build/run$run-sbcs-$p.tsv" >>"$console" 2>&1
    LC_ALL=ja_JP.SJIS "${pin[@]}" "$build/bin/qorvmail_bench" "${flags[@]}" \
      --results_out="$build/run$run-dbcs-$p.tsv" >>"$console" 2>&1
    "${pin[@]}" "$build/bin/qorvmail_bench_internal" "${flags[@]}" \
      --results_out="$build/run$run-internal-$p.tsv" >>"$console" 2>&1
  done
done
loads+=("$(load)")

files() { echo "$build/run$1"-*.tsv; }
repeat=()
((runs == 2)) && repeat=(--repeat $(files 2))
{
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  joined=$(printf ' / %s' "${loads[@]}")
  echo "Machine: $cpu, $(nproc) cores (pinned to core $core); $(uname -sr);" \
       "$(g++ --version | head -1). Load average (1, 5, 15 min) before" \
       "each run and after the last: ${joined# / }."
  echo
  "$build/bin/qorvmail_bench_table" $(files 1) "${repeat[@]}"
} | tee "$build/bench-table.md"
