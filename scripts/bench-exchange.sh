#!/usr/bin/env bash
# Benchmarks the exchange between processes against ZeroMQ (REQ/REP) and
# against its floor (raw ping-pong of the same bytes over a plain socket),
# each over a local stream socket and loopback TCP, and prints one table
# (Markdown).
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
# build/bench-exchange/bench-table.md, with the machine and its load
# before and after. Linux only; needs libbenchmark-dev and libzmq3-dev.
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
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run two-cores --cores="$sender,$host" --benchmark_filter=registration
run one-core --cores="$host,$host" --benchmark_filter=registration
run senders --benchmark_filter=senders

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$build" "$sender" "$host" "$load_before" "$load_after" <<'EOF' | tee "$build/bench-table.md"
import json, os, platform, sys
build, sender, host, before, after = sys.argv[1:6]

# The medians over the repetitions (a single run has no aggregates).
def medians(name):
    rows = {}
    for b in json.load(open(f"{build}/{name}.json"))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        key = b["run_name"].replace("/real_time", "")
        if b.get("aggregate_name") == "median" or b["run_type"] == "iteration":
            rows.setdefault(key, {}).update({b["run_type"]: b})
    return {k: v.get("aggregate", v.get("iteration")) for k, v in rows.items()}

def cell(row):
    if row is None:
        return "n/a", "n/a"
    return (f"{row['p50_us']:.2f} / {row['p99_us']:.2f}",
            f"{row['per_second']:,.0f}")

def ratio(a, b, key):
    return f"{a[key] / b[key]:.2f}" if a and b else "n/a"

print("| round trips | where | over | exchange p50 / p99 (us) | per second "
      "| ZeroMQ p50 / p99 (us) | per second | floor p50 / p99 (us) "
      "| per second | exchange / floor (p50) | exchange / ZeroMQ (p50) "
      "| exchange / ZeroMQ (per second) |")
print("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
def line(label, where, rows, suffix):
    for over in ("unix", "tcp"):
        ours, zmq, floor = (rows.get(f"{peer}.{over}.{suffix}")
                            for peer in ("exchange", "zmq", "floor"))
        print(f"| {label} | {where} | {over} | " +
              " | ".join(cell(ours) + cell(zmq) + cell(floor)) +
              f" | **{ratio(ours, floor, 'p50_us')}**"
              f" | {ratio(ours, zmq, 'p50_us')}"
              f" | {ratio(ours, zmq, 'per_second')} |")
for name, where in (("two-cores", f"sender on core {sender}, host on {host}"),
                    ("one-core", f"both on core {host}")):
    line("1 sender, one at a time", where, medians(name), "registration")
rows = medians("senders")
for n in (1, 8, 64):
    line(f"{n} sending process{'es' if n > 1 else ''} at once", "any core", rows,
         f"senders/{n}/iterations:1")
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
              if l.startswith("model name")), "unknown")
print(f"\n{model}, {os.cpu_count()} cores, Linux {platform.release()}; "
      f"load average (1, 5, 15 min) before the run "
      f"{before}, after {after}.")
EOF
