#!/usr/bin/env bash
# Counts the instructions per call of the library's operations and of
# their floors with callgrind, through the shipped library as a user calls
# it (bench/InstructionCount.cpp), and prints a Markdown table.
#
#   scripts/count-instructions.sh [BUILD_DIR]
#
# Builds the linux-release preset with the benchmarks in BUILD_DIR
# (default build/bench-release), runs qorvmail_count under callgrind once
# without lead bytes (LC_ALL=C.UTF-8) and once in code page 932
# (LC_ALL=ja_JP.SJIS), and splits each case's instructions into those of
# the library itself (libQORVMail.so, or the floors' library for a floor)
# and those of the C runtime (malloc, free, strlen, memcpy, memchr). The
# benchmark's own loop is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench-release}
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$log" "$work"' EXIT
if ! { cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_BENCH=ON &&
       cmake --build "$build" -j"$(nproc)" --target qorvmail_count; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

calls=1000  # kCalls of InstructionCount.cpp
for locale in C.UTF-8 ja_JP.SJIS; do
  mkdir -p "$work/$locale"
  LC_ALL=$locale valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$work/$locale/out" "$build/bin/qorvmail_count" \
    >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
done

echo "| operation | instructions per call | of the library itself | floor | of the floor itself | over the floor |"
echo "|---|--:|--:|--:|--:|--:|"
for locale in C.UTF-8 ja_JP.SJIS; do
  parts=$(ls "$work/$locale" | grep -c '^out\.')
  for ((part = 1; part <= parts; ++part)); do
    # In a pipe: a failing annotation must end the script, not leave
    # a table with cases missing.
    callgrind_annotate --inclusive=no --threshold=100 \
      "$work/$locale/out.$part" || exit 1
  done
done |
  awk -v calls=$calls '
      function flush() {
        if (name != "") {
          order[++cases] = name
          all[name] = (own + runtime) / calls
          mine[name] = own / calls
        }
        own = runtime = 0
      }
      /^Trigger: Client Request: / { flush(); name = $4 }
      /PROGRAM TOTALS/ { total = $1; next }
      /^ *[0-9,]+ +\(/ {
        # The frames below the toggled loop (main, the C runtime start)
        # show the whole dump as their own; the loop itself is the
        # benchmark'"'"'s.
        if ($1 == total || $0 ~ /qorvmail_count\]$/) next
        n = $1; gsub(",", "", n)
        if ($0 ~ /libQORVMail\.so|libqorvmail_bench_floors\.so/) own += n
        else runtime += n
      }
      END {
        flush()
        for (i = 1; i <= cases; ++i) {
          op = order[i]
          if (op ~ /^floor\./) continue
          floor = "floor." op
          printf "| %s | %.0f | %.0f | %.0f | %.0f | %+.0f |\n", op, all[op],
                 mine[op], all[floor], mine[floor], all[op] - all[floor]
        }
      }'
