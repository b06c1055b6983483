#!/usr/bin/env bash
# Runs a program many times, three per core at once, and fails if any run
# exits other than 0 or outlives 60 seconds: a fault that ends one process
# in a hundred under load shows here, where a single run would miss it.
#   exit_loop.sh RUNS_PER_CORE COMMAND [ARG...]
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 RUNS_PER_CORE COMMAND [ARG...]" >&2
  exit 2
fi
cores=$(nproc)
runs=$(($1 * cores)) at_once=$((3 * cores))
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-exit-loop.XXXXXX")
declare -A running=() # the pid of each run in progress -> its number
cleanup() {
  # timeout passes the signal on to its program.
  ((${#running[@]} == 0)) || kill "${!running[@]}" 2>/dev/null || true
  wait || true
  rm -rf "$work"
}
trap cleanup EXIT

status=()
# Waits for one run to end and keeps its exit status.
reap() {
  local pid code=0
  wait -n -p pid || code=$?
  status[${running[$pid]}]=$code
  unset "running[$pid]"
}
for ((run = 0; run < runs; run++)); do
  timeout 60 "$@" >"$work/$run.out" 2>&1 </dev/null &
  running[$!]=$run
  ((${#running[@]} < at_once)) || reap
done
while ((${#running[@]} > 0)); do reap; done

# Every failed run's status, and the output of the first.
failed=0
for ((run = 0; run < runs; run++)); do
  ((status[run] == 0)) && continue
  echo "run $run exited ${status[run]}"
  if ((failed == 0)); then
    echo "--- its output:"
    cat "$work/$run.out"
    echo "---"
  fi
  failed=$((failed + 1))
done
echo "$runs runs, $at_once at once: $failed failed"
((failed == 0))
