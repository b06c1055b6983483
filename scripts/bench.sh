#!/usr/bin/env bash
# Benchmarks the clerks against their floors and against FlatBuffers,
# Protocol Buffers and Cap'n Proto, and prints the ratio table (Markdown).
#
#   scripts/bench.sh [Google Benchmark flags...]
#
# Installs the peers with apt-get when they are missing (as root), builds
# the linux-release preset with the benchmarks in build/bench-release, and
# runs the suite pinned to one core, with repetitions in random order so
# that drift spreads over every benchmark alike. The raw results go to
# build/bench-release/bench.json, the console report to bench-console.txt
# and the table, also printed, to bench-table.md beside them. Extra flags
# go to the benchmark binary, e.g. --benchmark_filter='^add' or
# --benchmark_repetitions=3 for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libbenchmark-dev libflatbuffers-dev flatbuffers-compiler
          libprotobuf-dev protobuf-compiler libcapnp-dev capnproto)
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in "${packages[@]}"; do
  have "$pkg" || need+=("$pkg")
done
if ((${#need[@]})); then
  if ((EUID != 0)); then
    echo "bench.sh: missing ${need[*]}; run as root to install them" >&2
    exit 1
  fi
  echo "Installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=build/bench-release
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_BENCH=ON &&
       cmake --build "$build" -j"$(nproc)" --target qorvmail_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

# One core, away from core 0 where the machine's own interrupts land.
pin=()
if command -v taskset >/dev/null && (($(nproc) > 1)); then
  pin=(taskset -c $(($(nproc) - 1)))
fi

echo "Running the benchmarks (a few minutes); console report in $build/bench-console.txt" >&2
"${pin[@]}" "$build/bin/qorvmail_bench" \
  --benchmark_min_time=0.1 \
  --benchmark_color=false \
  --benchmark_repetitions=10 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/bench.json" \
  --benchmark_out_format=json \
  --ratio_table_out="$build/bench-table.md" \
  "$@" 2>"$build/bench-console.txt"
