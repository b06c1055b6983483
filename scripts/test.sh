#!/usr/bin/env bash
# Builds and runs every test on both targets: Linux under ASan and UBSan
# (preset linux), the optimised Linux build (linux-release), 32-bit Windows
# under wine (win32), the suite under ThreadSanitizer (tsan), the main job
# between a Linux and a Windows process over tcp: (scripts/interop.sh), a
# short load between processes over unix: and tcp: (scripts/load.sh), a
# short churn of sources that come and go (scripts/churn.py), the
# block inspector built at -m32 on large input; builds the benchmarks (the
# exchange's too) and runs each once, briefly, so that they keep working;
# runs the suite under valgrind memcheck; generates the API reference,
# which fails on an undocumented public name; then a consumer of the
# installed package on each target, the format and clang-tidy checks, and
# the fuzz targets at both widths: every corpus file once, then each
# target for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in linux linux-release win32 tsan; do
  echo "=== $preset"
  # The tests on by name: configuring fails loudly if what they need is
  # missing, rather than building without them.
  cmake --preset "$preset" -DQORVMAIL_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  if [[ $preset == win32 ]]; then
    # The build made the wine prefix (on a fresh clone) and must leave no
    # wine process of it running.
    sh cmake/wine-env.sh leftovers "$PWD/build/win32/wineprefix"
  fi
  ctest --preset "$preset"
done

echo "=== the main job between Linux and Windows (wine) processes over tcp:"
bash scripts/interop.sh build/linux-release/bin build/win32/bin \
  build/win32/wineprefix

# A short load between processes over each transport: no call may fail
# and the host's memory may not grow once warm (scripts/load.sh). Scaled
# to the machine, so that it stays cheap on 2 cores.
load_processes=$(($(nproc) / 2))
((load_processes < 2)) && load_processes=2
((load_processes > 4)) && load_processes=4
for transport in unix tcp; do
  bash scripts/load.sh --seconds 10 --processes "$load_processes" \
    --threads 2 --endpoint "$transport"
done

# Sources that come and go over a table's life (scripts/churn.py): never
# full, no SS_ID held by two names, every source seen to leave, memory
# flat. 500 processes a core over unix:, fewer over tcp:.
echo "=== churn of sources over unix: and tcp: (the linux-release programs)"
python3 scripts/churn.py --processes $((500 * $(nproc)))
python3 scripts/churn.py --processes $((100 * $(nproc))) --endpoint tcp

echo "=== qorvmail-inspect at -m32 on large input"
cmake --preset linux-m32 >/dev/null
cmake --build --preset linux-m32 --target qorvmail-inspect >/dev/null
bash tests/blockinfo/large_input.sh native build/linux-m32/bin/qorvmail-inspect

echo "=== benchmarks: built, and each run once briefly (timings: scripts/bench.sh)"
bench=build/bench-release
cmake --preset linux-release -B "$bench" -DQORVMAIL_BUILD_BENCH=ON \
  -DQORVMAIL_BUILD_EXCHANGE_BENCH=ON >/dev/null
cmake --build "$bench" --target benchmarks qorvmail_exchange_bench -j8 >/dev/null
quick=(--benchmark_repetitions=1 --benchmark_min_time=0)
# Quiet unless it fails.
smoke() { "$@" >"$bench/smoke.log" 2>&1 || { cat "$bench/smoke.log"; return 1; }; }
smoke env LC_ALL=C.UTF-8 "$bench/bin/qorvmail_bench" "${quick[@]}" \
  --results_out="$bench/smoke-sbcs.tsv"
smoke env LC_ALL=ja_JP.SJIS "$bench/bin/qorvmail_bench" "${quick[@]}" \
  --results_out="$bench/smoke-dbcs.tsv"
smoke "$bench/bin/qorvmail_bench_internal" "${quick[@]}" \
  --results_out="$bench/smoke-internal.tsv"
smoke "$bench/bin/qorvmail_bench_table" "$bench"/smoke-*.tsv
# Every peer at every size with one sender, the exchange with two sending
# processes and two sending threads at 40 B, and the tables of that.
smoke_run=$bench/exchange-smoke
mkdir -p "$smoke_run"
smoke "$bench/bin/qorvmail_exchange_bench" --benchmark_repetitions=1 \
  --senders=2 --threads=2 \
  --benchmark_filter='/1/|^exchange:floor/[a-z]+/40/2t?/' \
  --results_out="$smoke_run/one.tsv" \
  --latencies_out="$smoke_run/latencies.tsv"
smoke python3 bench/exchange/table.py --senders 2 --threads 2 "$smoke_run"

echo "=== valgrind memcheck of the linux-release tests"
bash scripts/valgrind.sh

echo "=== API reference: doxygen, every public name documented"
cmake --build --preset linux-release --target docs

echo "=== installed package"
bash scripts/consumer-test.sh
echo "=== hygiene"
bash scripts/hygiene.sh
echo "=== fuzzing"
bash scripts/fuzz.sh --replay
bash scripts/fuzz.sh --seconds 30

# The closing line, for readers of the log: every ctest run above passed.
echo "=== all tests passed"
