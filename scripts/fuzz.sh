#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ at both widths (presets fuzz and
# fuzz-m32: clang, -fsanitize=fuzzer,address,undefined, x86_64 and -m32)
# and runs them.
#
#   scripts/fuzz.sh --replay          run every committed corpus file once
#   scripts/fuzz.sh --runs N          fuzz each target for N executions
#   scripts/fuzz.sh --seconds S       fuzz each target for S seconds
# Options:
#   --width 64|32|both   which builds (default both)
#   --targets "a b"      which targets (default: all five)
#   --jobs J             targets fuzzed at once (default: number of cores)
#   --build-root DIR     where the builds and the working corpora go
#                        (default build; the builds are DIR/fuzz and
#                        DIR/fuzz-m32, the work DIR/fuzz-work)
#   --fresh              start from the committed seeds only, forgetting
#                        the inputs that earlier runs found
#
# Prints one line per target and width: executions, seconds, findings. A
# finding is any sanitizer report, failed check, leak, timeout or
# out-of-memory; its input is kept under DIR/fuzz-work/<width>/<target>/
# findings/. Exits 1 if there was any.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode="" amount="" width=both jobs=$(nproc) build_root=build fresh=0
targets="reg_block add_data reg_reply round_trip frame_reader"
usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while (($#)); do
  case "$1" in
    --replay) mode=replay ;;
    --runs) mode=runs amount=${2:?}; shift ;;
    --seconds) mode=seconds amount=${2:?}; shift ;;
    --width) width=${2:?}; shift ;;
    --targets) targets=${2:?}; shift ;;
    --jobs) jobs=${2:?}; shift ;;
    --build-root) build_root=${2:?}; shift ;;
    --fresh) fresh=1 ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
  shift
done
[[ -n $mode ]] || usage
case $width in
  both) widths="64 32" ;;
  64|32) widths=$width ;;
  *) usage ;;
esac
[[ $build_root = /* ]] || build_root=$root/$build_root

preset_of() { [[ $1 = 64 ]] && echo fuzz || echo fuzz-m32; }

for w in $widths; do
  preset=$(preset_of "$w")
  echo "=== building $preset" >&2
  cmake --preset "$preset" -B "$build_root/$preset" >/dev/null
  cmake --build "$build_root/$preset" --target fuzzers -j"$jobs" >/dev/null
done

# Sanitizer settings of every run: stop at the first report, check leaks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The library writes its debug text to standard error; -close_fd_mask=2
# discards it while libFuzzer and the sanitizers keep reporting.
common=(-close_fd_mask=2 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

# run_one WIDTH TARGET: runs one target; leaves its log and its result
# line ("executions seconds findings") in the target's work folder.
run_one() {
  local w=$1 t=$2
  local bin=$build_root/$(preset_of "$w")/bin/${t}_fuzzer
  local work=$build_root/fuzz-work/$w/$t
  local seeds=$root/fuzz/corpus/$t
  mkdir -p "$work/findings"
  local before
  before=$(find "$work/findings" -type f | wc -l)
  local start rc=0
  start=$(date +%s%N)
  if [[ $mode = replay ]]; then
    "$bin" "${common[@]}" "$seeds"/* >"$work/log" 2>&1 || rc=$?
    local executions
    executions=$(find "$seeds" -type f | wc -l)
  else
    ((fresh)) && rm -rf "$work/corpus"
    mkdir -p "$work/corpus"
    local limit
    if [[ $mode = runs ]]; then limit=-runs=$amount; else limit=-max_total_time=$amount; fi
    "$bin" "${common[@]}" "$limit" -artifact_prefix="$work/findings/" \
      "$work/corpus" "$seeds" >"$work/log" 2>&1 || rc=$?
    local executions
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  fi
  local after findings
  after=$(find "$work/findings" -type f | wc -l)
  findings=$((after - before))
  ((rc != 0 && findings == 0)) && findings=1
  # A run that executed nothing (no seeds, or a log without the count)
  # checked nothing: a failure too.
  [[ ${executions:-0} =~ ^[1-9][0-9]*$ ]] || { executions=0 findings=1; }
  local tenths=$((($(date +%s%N) - start) / 100000000))
  echo "${executions:-0} $((tenths / 10)).$((tenths % 10)) $findings $rc" >"$work/result"
}

rm -f "$build_root"/fuzz-work/*/*/result 2>/dev/null || true
running=0
for w in $widths; do
  for t in $targets; do
    [[ -x $build_root/$(preset_of "$w")/bin/${t}_fuzzer ]] || { echo "no target $t" >&2; exit 2; }
    run_one "$w" "$t" &
    running=$((running + 1))
    if ((running >= jobs)); then wait -n; running=$((running - 1)); fi
  done
done
wait

status=0
if [[ $mode = replay ]]; then
  printf '%-6s %-11s %12s %8s %9s\n' width target inputs seconds findings
else
  printf '%-6s %-11s %12s %8s %9s\n' width target executions seconds findings
fi
for w in $widths; do
  for t in $targets; do
    work=$build_root/fuzz-work/$w/$t
    read -r executions seconds findings rc <"$work/result"
    printf '%-6s %-11s %12s %8s %9s\n' "$w-bit" "$t" "$executions" "$seconds" "$findings"
    if ((findings)); then
      status=1
      ((executions == 0)) && echo "         no input was executed"
      grep -m3 -E 'ERROR:|check failed|runtime error|Test unit written' "$work/log" |
        sed 's/^/         /' || true
      echo "         log: $work/log"
    fi
  done
done
exit $status
