#!/usr/bin/env bash
# Benchmarks the exchange between processes against ZeroMQ (REQ/REP), nng
# (req0/rep0) and gRPC (a unary call), each paired with the raw-socket
# floor (bench/Paired.h), over a local stream socket and loopback TCP, with
# requests of 40 B, 4 KiB and 1 MiB answered by 30 bytes, and prints the
# tables (Markdown).
#
#   scripts/bench-exchange.sh [--repetitions N] [--sender-core S --host-core H]
#
# Installs what is missing first (scripts/install-deps.sh, as root), builds
# the linux-release preset with -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON in
# build/bench-exchange and runs qorvmail_exchange_bench twice, the
# repetitions of all pairs of a run in shuffled order:
#   - one sender, N repetitions (default 12) of 16 rounds per pair, the
#     sender on core S and every serving process on core H (default: the
#     last two cores), so that each side wakes on a core of its own;
#   - 64 sending processes at once, on any core, N/2 repetitions.
# In build/bench-exchange: the rounds (one.tsv, many.tsv), the time of
# every single round trip with one sender (latencies.tsv), the console
# reports (bench-console.txt) and the tables, with the machine and its load
# before and after (bench-table.md), also printed. Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=12
last=$(($(nproc) - 1))
sender=$((last > 0 ? last - 1 : 0)) host=$last
while (($#)); do
  case "$1" in
    --repetitions) repetitions=${2:?}; shift ;;
    --sender-core) sender=${2:?}; shift ;;
    --host-core) host=${2:?}; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
senders=64

# The peers, as the test command has them.
bash scripts/install-deps.sh

build=build/bench-exchange
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON \
         -DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF &&
       cmake --build "$build" -j"$(nproc)" --target qorvmail_exchange_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

console=$build/bench-console.txt
: >"$console"
run() {
  local what=$1
  shift
  echo "Running $what; console report in $console" >&2
  "$build/bin/qorvmail_exchange_bench" "$@" \
    --benchmark_enable_random_interleaving=true --benchmark_color=false \
    >>"$console" 2>&1
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
start=$SECONDS
run "one sender (about a minute)" --cores="$sender,$host" \
  --benchmark_filter='/1/' --benchmark_repetitions="$repetitions" \
  --results_out="$build/one.tsv" --latencies_out="$build/latencies.tsv"
run "$senders senders (several minutes)" --senders="$senders" \
  --benchmark_filter="/$senders/" \
  --benchmark_repetitions=$((repetitions > 1 ? repetitions / 2 : 1)) \
  --results_out="$build/many.tsv"
load_after=$(load)

{
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
  echo "Machine: $cpu, $(nproc) cores; $(uname -sr). One sender on core" \
       "$sender, every serving process on core $host; $senders senders on" \
       "any core. Load average (1, 5, 15 min) before the run $load_before," \
       "after it $load_after; $((SECONDS - start)) s."
  echo
  python3 bench/exchange/table.py "$build/one.tsv" "$build/latencies.tsv" \
    "$build/many.tsv" "$senders"
} | tee "$build/bench-table.md"
