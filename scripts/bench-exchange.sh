#!/usr/bin/env bash
# Benchmarks the exchange between processes against ZeroMQ (REQ/REP), nng
# (req0/rep0) and gRPC (a unary call), each paired with the raw-socket
# floor (bench/Paired.h), over a local stream socket and loopback TCP, with
# requests of 40 B, 4 KiB, 64 KiB and 1 MiB answered by 30 bytes, and
# prints the tables (Markdown). The exchange with both sides spinning
# 50 us before they sleep (ExchangeLimits::spinMicroseconds) has rows of
# its own, with one sender.
#
#   scripts/bench-exchange.sh [--runs R] [--repetitions N]
#                             [--sender-core S --host-core H] [--docs]
#
# Installs what is missing first (scripts/install-deps.sh, as root), builds
# the linux-release preset with -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON in
# build/bench-exchange and runs qorvmail_exchange_bench R times (default
# 3), the repetitions of all pairs of a pass in shuffled order, each run:
#   - one sender, N repetitions (default 12) of 16 rounds per pair, the
#     sender on core S and every serving process on core H (default: the
#     last two cores), so that each side wakes on a core of its own;
#   - 8 and 64 sending processes at once, and 64 sending threads of one
#     process, on any core, N/2 repetitions.
# The tables give each pair's median over the runs with the lowest and
# highest run beside it, and say where each run ran and under what load.
# In build/bench-exchange: each run's rounds, round trips and placement
# (run<R>/), the console reports (bench-console.txt), the tables
# (bench-table.md, also printed) and the README's summary of them
# (bench-summary.md). --docs writes both into docs/benchmarks-exchange.md
# and README.md, between their "bench-exchange" markers, so that the
# figures there are the script's own. Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 repetitions=12 docs=0
last=$(($(nproc) - 1))
sender=$((last > 0 ? last - 1 : 0)) host=$last
while (($#)); do
  case "$1" in
    --runs) runs=${2:?}; shift ;;
    --repetitions) repetitions=${2:?}; shift ;;
    --docs) docs=1 ;;
    --sender-core) sender=${2:?}; shift ;;
    --host-core) host=${2:?}; shift ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
senders=8,64 threads=64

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
bench() {
  "$build/bin/qorvmail_exchange_bench" "$@" \
    --benchmark_enable_random_interleaving=true --benchmark_color=false \
    >>"$console" 2>&1
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
dirs=()
for ((r = 1; r <= runs; ++r)); do
  dir=$build/run$r
  rm -rf "$dir"
  mkdir -p "$dir"
  dirs+=("$dir")
  load_before=$(load)
  start=$SECONDS
  echo "Run $r of $runs: one sender (about two minutes); console report in $console" >&2
  bench --cores="$sender,$host" \
    --benchmark_filter='/1/' --benchmark_repetitions="$repetitions" \
    --results_out="$dir/one.tsv" --latencies_out="$dir/latencies.tsv"
  echo "Run $r of $runs: $senders sending processes and $threads threads (several minutes)" >&2
  bench --senders="$senders" --threads="$threads" \
    --benchmark_filter='^[a-z]+:floor/[a-z]+/[0-9]+/([02-9]|[0-9][0-9]+)t?/' \
    --benchmark_repetitions=$((repetitions > 1 ? repetitions / 2 : 1)) \
    --results_out="$dir/many.tsv"
  echo "$cpu, $(nproc) cores; $(uname -sr). One sender on core $sender," \
    "every serving process on core $host; the many senders on any core." \
    "Load average (1, 5, 15 min) before the run $load_before, after it" \
    "$(load); $((SECONDS - start)) s." >"$dir/placement.txt"
done

python3 bench/exchange/table.py --senders "$senders" --threads "$threads" \
  --summary "$build/bench-summary.md" "${dirs[@]}" |
  tee "$build/bench-table.md"

# Puts FILE's lines between the markers of the section NAME of DOC.
replace_section() {
  python3 - "$@" <<'PY'
import sys
doc, name, path = sys.argv[1:]
begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
text = open(doc).read()
if begin not in text or end not in text:
    sys.exit(f"bench-exchange.sh: {doc} has no {begin} ... {end}")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
with open(path) as new:
    body = new.read()
open(doc, "w").write(f"{head}{begin}\n{body.rstrip()}\n{end}{tail}")
PY
}
if ((docs)); then
  replace_section docs/benchmarks-exchange.md bench-exchange "$build/bench-table.md"
  replace_section README.md bench-exchange "$build/bench-summary.md"
  echo "Wrote the tables into docs/benchmarks-exchange.md and README.md" >&2
fi
