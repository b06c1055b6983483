#!/usr/bin/env bash
# Benchmarks the exchange between processes against its floor (raw
# ping-pong of the same bytes over an AF_UNIX stream socket) and prints a
# table (Markdown).
#
#   scripts/bench-exchange.sh [--repetitions N] [--sender-core S --host-core H]
#
# Builds the linux-release preset with -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON in
# build/bench-exchange and runs qorvmail_exchange_bench three times, N
# repetitions each (default 5) in random order, medians over them:
#   - one registration round trip, the sender on core S and the host on
#     core H (default: the last two cores), so each side wakes on its own;
#   - the same with both on core H, where every system call of either side
#     is on the way of the round trip;
#   - 1, 8 and 64 sending processes at once, on any core.
# Raw results: build/bench-exchange/*.json; the table also goes to
# build/bench-exchange/bench-table.md. Linux only; needs libbenchmark-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=5
last=$(($(nproc) - 1))
sender=$((last > 0 ? last - 1 : 0)) host=$last
while (($#)); do
  case "$1" in
    --repetitions) repetitions=${2:?}; shift ;;
    --sender-core) sender=${2:?}; shift ;;
    --host-core) host=${2:?}; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

build=build/bench-exchange
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON \
         -DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF &&
       cmake --build "$build" -j"$(nproc)" --target qorvmail_exchange_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

run() {
  local out=$1
  shift
  echo "Running $out" >&2
  "$build/bin/qorvmail_exchange_bench" "$@" \
    --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/$out.json" --benchmark_out_format=json \
    >>"$build/bench-console.txt" 2>&1
}
: >"$build/bench-console.txt"
run two-cores --cores="$sender,$host" --benchmark_filter=registration
run one-core --cores="$host,$host" --benchmark_filter=registration
run senders --benchmark_filter=senders

python3 - "$build" "$sender" "$host" <<'EOF' | tee "$build/bench-table.md"
import json, sys
build, sender, host = sys.argv[1:4]

def medians(name):
    rows = {}
    for b in json.load(open(f"{build}/{name}.json"))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rows[b["run_name"].replace("/real_time", "")] = b
    return rows

print("| round trips | where | exchange p50 (us) | p99 (us) | per second "
      "| floor p50 (us) | p99 (us) | per second | exchange / floor (p50) |")
print("|---|---|--:|--:|--:|--:|--:|--:|--:|")
def line(label, where, ours, floor):
    print(f"| {label} | {where} | {ours['p50_us']:.2f} | {ours['p99_us']:.2f} "
          f"| {ours['per_second']:,.0f} | {floor['p50_us']:.2f} "
          f"| {floor['p99_us']:.2f} | {floor['per_second']:,.0f} "
          f"| **{ours['p50_us'] / floor['p50_us']:.2f}** |")
for name, where in (("two-cores", f"sender on core {sender}, host on {host}"),
                    ("one-core", f"both on core {host}")):
    rows = medians(name)
    line("1 sender, one at a time", where, rows["exchange.registration"],
         rows["floor.registration"])
rows = medians("senders")
for n in (1, 8, 64):
    line(f"{n} sending processes at once", "any core",
         rows[f"exchange.senders/{n}/iterations:1"],
         rows[f"floor.senders/{n}/iterations:1"])
EOF
