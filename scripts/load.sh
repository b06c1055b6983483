#!/usr/bin/env bash
# Load and soak of the exchange between processes, from the linux-release
# build: one host (qorvmail-load host) and PROCESSES sending processes of
# THREADS threads each (qorvmail-load send) that register and send add-data
# in a loop for SECONDS. Samples the host's resident memory (VmRSS) once it
# is warm and again at the end of the load, and prints registrations per
# second, median and 99th-percentile latency, failures and the host's RSS.
# With --monitor, a qorvmail-monitor watches the host all along: one that
# reads and prints every message (to a file), or one that is stopped
# (SIGSTOP) once attached and so reads nothing, whose copies the host drops
# and counts.
#
#   scripts/load.sh [--seconds S] [--processes N] [--threads M]
#                   [--endpoint unix|tcp] [--leak BYTES]
#                   [--monitor reading|stalled]
#
# Defaults: 300 seconds, 4 processes of 4 threads, unix:. --leak makes the
# host keep BYTES per registration, as a leak would: the run must then fail
# its memory check. Exits 0 when every call went through and the host's RSS
# stayed within the bound once warm; 1 otherwise; 2 for a usage error.
# Every wait is bounded, and whatever the script started is killed and
# removed however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  # This file's opening comment.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
  exit 2
}

seconds=300 processes=4 threads=4 transport=unix leak="" monitor=""
while (($#)); do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --seconds) seconds=$2 ;;
    --processes) processes=$2 ;;
    --threads) threads=$2 ;;
    --endpoint) transport=$2 ;;
    --leak) leak=$2 ;;
    --monitor) monitor=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 5 ]] || {
  echo "load.sh: --seconds takes a whole number of at least 5" >&2
  exit 2
}
[[ $processes =~ ^[0-9]+$ && $processes -ge 1 && $processes -le 256 ]] || usage
[[ $threads =~ ^[0-9]+$ && $threads -ge 1 && $threads -le 256 ]] || usage
[[ $transport == unix || $transport == tcp ]] || usage
[[ -z $monitor || $monitor == reading || $monitor == stalled ]] || usage

# A healthy host makes every thread, buffer and arena it needs while the
# connections come and warm up; from then on its RSS stays within a few
# pages (flat to the page over 10 s on 2 cores, and over the 5 minutes of
# the figures in docs/reliability.md). A leak of one allocation per
# registration grows it by at least 32 bytes a registration (glibc's
# smallest chunk):
# 1 MiB is then crossed after 32,768 registrations once warm, some half a
# second of the load on 2 cores (about 60,000 a second there), so even the
# short run of scripts/test.sh exceeds the bound many times over. A run
# too short to cross it with such a leak fails, as its check would mean
# nothing.
rss_bound_kb=1024
min_chunk_bytes=32
warm=$((seconds / 5))
((warm < 2)) && warm=2
((warm > 30)) && warm=30

echo "=== load: building qorvmail-load (linux-release)"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target qorvmail-load \
  --target qorvmail-monitor -j8 >/dev/null
bin=$PWD/build/linux-release/bin/qorvmail-load
monitor_bin=$PWD/build/linux-release/bin/qorvmail-monitor

work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-load.XXXXXX")
sender_pids=()
source scripts/lib/processes.sh

cleanup() {
  local pid
  for pid in "${sender_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  proc_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

case $transport in
  unix)
    host_endpoint=unix:$work/host.sock
    join_endpoint=$host_endpoint
    ;;
  tcp)
    # Loopback only; the host takes a free port and writes it, with its
    # secrets, into the endpoint file, where the senders find it.
    host_endpoint=tcp:127.0.0.1:0@$work/host.endpoint
    join_endpoint=tcp:@$work/host.endpoint
    ;;
esac

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/${proc_pid[host]}/status"; }
now() { date +%s.%N; }
# Whole seconds from $1 to now.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%d", b - a }'; }

PROC_STDERR=$work/host.err proc_start host "$work/host.out" \
  "$bin" host "$host_endpoint" ${leak:+--leak "$leak"}
proc_wait_for host "^load-host serving" 30 || {
  cat "$work/host.err" >&2
  exit 1
}
echo "$(cat "$work/host.out") ($transport, nproc $(nproc)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg))"

if [[ -n $monitor ]]; then
  # Its lines are counted, not kept: a long run prints gigabytes. (read
  # takes the first line as it comes; awk would wait for a block.)
  "$monitor_bin" "$join_endpoint" 2>&1 </dev/null > >(
    IFS= read -r first && echo "$first" >"$work/monitor.out"
    exec wc -l >"$work/monitor.count") &
  # Its output goes to the pipe above, whose first line lands in
  # monitor.out.
  proc_pid[monitor]=$! proc_out[monitor]=$work/monitor.out
  proc_wait_for monitor "^\[monitor\] attached" 30 || exit 1
  [[ $monitor == stalled ]] && kill -STOP "${proc_pid[monitor]}"
  echo "=== load: a monitor attached ($monitor)"
fi

echo "=== load: $processes processes of $threads threads for $seconds s" \
  "(RSS warm at $warm s)"
start=$(now)
for ((i = 0; i < processes; ++i)); do
  "$bin" send "$join_endpoint" --threads "$threads" --seconds "$seconds" \
    >"$work/send.$i.out" 2>"$work/send.$i.err" </dev/null &
  sender_pids+=($!)
done

senders_alive() {
  local pid
  for pid in "${sender_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}

# Sampled while the load runs: after the warm-up, and a second before the
# senders stop (afterwards their connections' threads end and give memory
# back, which would hide growth).
status=0
rss_warm="" rss_end="" rss_peak=0
while (($(since "$start") < seconds - 1)); do
  if ! proc_running host; then
    echo "load.sh: the host died under load" >&2
    status=1
    break
  fi
  rss=$(rss_kb)
  ((rss > rss_peak)) && rss_peak=$rss
  if [[ -z $rss_warm ]] && (($(since "$start") >= warm)); then
    rss_warm=$rss warm_at=$(now)
  fi
  senders_alive || break
  sleep 1
done
if ((status == 0)); then
  rss_end=$(rss_kb) end_at=$(now)
  ((rss_end > rss_peak)) && rss_peak=$rss_end
fi

# The senders stop by themselves after $seconds; a minute more is allowed
# for a reply that hangs to reach its time limit.
while senders_alive && (($(since "$start") < seconds + 60)); do
  sleep 0.2
done
for i in "${!sender_pids[@]}"; do
  pid=${sender_pids[$i]}
  if kill -0 "$pid" 2>/dev/null; then
    echo "load.sh: sender $i did not stop in time" >&2
    kill -KILL "$pid" 2>/dev/null || true
    status=1
  fi
  sender_status=0
  wait "$pid" 2>/dev/null || sender_status=$?
  if ((sender_status != 0)); then
    echo "load.sh: sender $i exited with status $sender_status" >&2
    sed 's/^/  /' "$work/send.$i.err" >&2
    status=1
  fi
done
sender_pids=()

if [[ -n ${proc_pid[monitor]:-} ]]; then
  kill -CONT "${proc_pid[monitor]}" 2>/dev/null || true
  proc_stop monitor 30 || true
  for ((tries = 300; tries > 0; --tries)); do
    [[ -s $work/monitor.count ]] && break
    sleep 0.1
  done
  echo "monitor: $(cat "$work/monitor.count" 2>/dev/null) more lines printed"
fi
proc_stop host 30 ||
  echo "load.sh: the host did not stop within 30 s of SIGINT" >&2
host_status=${proc_status[host]}
if ((host_status != 0)) || ! grep -q "^load-host stopped" "$work/host.out"; then
  echo "load.sh: the host did not stop cleanly (status $host_status)" >&2
  cat "$work/host.err" >&2
  status=1
fi

# The senders' lines, summed: counts, and the latency histograms bucket by
# bucket (qorvmail-load's Histogram: tenths of a microsecond, exact below
# 64, then 32 buckets per doubling), from which the percentiles come.
cat "$work"/send.*.out >"$work/senders" 2>/dev/null || true
summary=$(awk '
  function field(name,   i, kv) {
    for (i = 2; i <= NF; ++i) {
      split($i, kv, "=")
      if (kv[1] == name) return substr($i, length(name) + 2)
    }
    return ""
  }
  function addhist(text, hist,   n, parts, i, bc) {
    if (text == "-") return
    n = split(text, parts, ",")
    for (i = 1; i <= n; ++i) {
      split(parts[i], bc, ":")
      hist[bc[1] + 0] += bc[2]
    }
  }
  function middle(b,   shift) {
    if (b < 64) return b
    shift = int(b / 32) - 1
    return (b - 32 * shift) * 2 ^ shift + 2 ^ shift / 2
  }
  function quantile(hist, total, q,   rank, seen, b) {
    if (total == 0) return 0
    rank = int(q * total)
    if (rank >= total) rank = total - 1
    for (b = 0; b < 2048; ++b) {
      seen += hist[b]
      if (seen > rank) return middle(b) / 10
    }
  }
  /^load-send / {
    ++senders
    regs += field("registrations"); regfail += field("reg_failures")
    adds += field("adddata"); addfail += field("add_failures")
    rate += field("per_second")
    addhist(field("reg_hist"), reg); addhist(field("add_hist"), add)
  }
  END {
    printf "senders=%d registrations=%d reg_failures=%d adddata=%d", senders, regs, regfail, adds
    printf " add_failures=%d per_second=%.0f", addfail, rate
    printf " reg_p50_us=%.1f reg_p99_us=%.1f", quantile(reg, regs, 0.5), quantile(reg, regs, 0.99)
    printf " add_p50_us=%.1f add_p99_us=%.1f\n", quantile(add, adds, 0.5), quantile(add, adds, 0.99)
  }' "$work/senders")
get() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
host_line=$(grep "^load-host stopped" "$work/host.out" || true)

failures=$(($(get reg_failures "$summary") + $(get add_failures "$summary")))
echo "=== load: results"
echo "registrations per second: $(get per_second "$summary")" \
  "($(get registrations "$summary") registrations and" \
  "$(get adddata "$summary") add-data in $seconds s)"
echo "registration latency: p50 $(get reg_p50_us "$summary") us," \
  "p99 $(get reg_p99_us "$summary") us"
echo "add-data latency: p50 $(get add_p50_us "$summary") us," \
  "p99 $(get add_p99_us "$summary") us"
echo "failures: $failures (registrations $(get reg_failures "$summary")," \
  "add-data $(get add_failures "$summary"))"
echo "host: ${host_line#load-host }"

if (($(get senders "$summary") != processes)); then
  echo "load.sh: $(get senders "$summary") of $processes senders reported" >&2
  status=1
fi
((failures == 0)) || status=1
# Every call that the senders saw answered, the host counted, and nothing
# else reached it.
if [[ -n $host_line ]] && ((failures == 0)); then
  for pair in registrations:registrations adddata:adddata; do
    if [[ $(get "${pair%%:*}" "$host_line") != $(get "${pair#*:}" "$summary") ]]; then
      echo "load.sh: the host counted another number of ${pair%%:*}" >&2
      status=1
    fi
  done
  for count in refused refused_peers refused_secrets handler_failures \
    malformed oversized truncated late; do
    if [[ $(get $count "$host_line") != 0 ]]; then
      echo "load.sh: the host counted $count" >&2
      status=1
    fi
  done
fi

if [[ -n $rss_warm && -n $rss_end ]]; then
  growth=$((rss_end - rss_warm))
  # The share of the registrations made between the two samples.
  warm_registrations=$(awk -v n="$(get registrations "$summary")" \
    -v a="$warm_at" -v b="$end_at" -v s="$seconds" \
    'BEGIN { printf "%d", n * (b - a) / s }')
  echo "host RSS: $rss_warm kB warm (at $warm s), $rss_end kB at the end," \
    "peak $rss_peak kB; growth $growth kB, bound $rss_bound_kb kB" \
    "(about $warm_registrations registrations in between)"
  if ((growth > rss_bound_kb)); then
    echo "load.sh: the host's RSS grew by $growth kB once warm" \
      "(bound $rss_bound_kb kB)" >&2
    status=1
  fi
  if ((warm_registrations * min_chunk_bytes < rss_bound_kb * 1024)); then
    echo "load.sh: too few registrations once warm to show a leak of one" \
      "allocation per registration; run longer or with more senders" >&2
    status=1
  fi
else
  echo "load.sh: the host's RSS was not sampled both warm and at the end" >&2
  status=1
fi

if ((status == 0)); then
  echo "=== load: PASS"
else
  echo "=== load: FAIL" >&2
fi
exit "$status"
