#!/usr/bin/env bash
# The main job between processes, from built programs: a first source
# (qorvmail-source) starts before its symbol table and waits for it
# (--wait), the table (qorvmail-symtab, SS_IDs in quarantine for 1 s)
# starts with a monitor (qorvmail-monitor) watching it, a second source
# follows, a third is killed -9 once it sent its add-data, and once its
# SS_ID is free again a fourth takes it; then the table is stopped as
# Ctrl-C would. Checks that everything went through, that the table saw
# each source leave and its SS_IDs come back, that the monitor saw the
# messages and the peers, and that nothing is left behind. Prints what each
# process printed.
#
#   scripts/job.sh linux BIN_DIR          over unix: (a socket in a new
#                                         directory of mode 0700)
#   scripts/job.sh win32 BIN_DIR PREFIX   the Windows build under wine in
#                                         the wine prefix PREFIX, over pipe:
#   scripts/job.sh mixed BIN_DIR WIN32_BIN_DIR PREFIX
#                                         the Linux symbol table of BIN_DIR
#                                         serving sources of the Windows
#                                         build under wine, over tcp: on
#                                         127.0.0.1 (a port that the
#                                         system picks)
#
# Exits 0 when every registration got an SS_ID, every add-data was taken
# and the symbol table stopped cleanly; 1 otherwise. Every wait is bounded;
# the symbol table is killed if it outlives the script.
set -euo pipefail

usage="usage: job.sh linux|win32|mixed BIN_DIR [WIN32_BIN_DIR] [PREFIX]"
platform=${1:?$usage}
bin=${2:?$usage}
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-job.XXXXXX")
source "$(dirname "$0")/lib/processes.sh"
cleanup() {
  proc_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
monitor_endpoint=""

case $platform in
  linux)
    endpoint=unix:$work/symtab.sock
    symtab=("$bin/qorvmail-symtab") source=("$bin/qorvmail-source")
    monitor=("$bin/qorvmail-monitor")
    join=$endpoint
    gone=ProcessGone
    ;;
  win32)
    prefix=$(cd "${3:?$usage}" && pwd)
    endpoint=pipe:qorvmail-job-$$
    # The script and then wine become the program, so the pid of the
    # launch is the program's.
    wine=(sh "$(dirname "$0")/../cmake/wine-env.sh" run "$prefix")
    symtab=("${wine[@]}" "$bin/qorvmail-symtab.exe")
    source=("${wine[@]}" "$bin/qorvmail-source.exe")
    monitor=("${wine[@]}" "$bin/qorvmail-monitor.exe")
    join=$endpoint
    gone=ProcessGone
    ;;
  mixed)
    win32_bin=${3:?$usage}
    prefix=$(cd "${4:?$usage}" && pwd)
    # The symbol table writes the port it got and the secrets into the
    # file; a source under wine reads it as Z:/PATH.
    endpoint=tcp:127.0.0.1:0@$work/symtab.endpoint
    wine=(sh "$(dirname "$0")/../cmake/wine-env.sh" run "$prefix")
    symtab=("$bin/qorvmail-symtab")
    source=("${wine[@]}" "$win32_bin/qorvmail-source.exe")
    monitor=("$bin/qorvmail-monitor")
    join=tcp:@Z:$work/symtab.endpoint
    monitor_endpoint=tcp:@$work/symtab.endpoint
    # tcp: names no process: a killed source is gone when its grace ends.
    gone=Silence
    ;;
  *)
    echo "job.sh: unknown platform $platform" >&2
    exit 2
    ;;
esac

status=0
# The first source comes before its table: it waits for it.
echo "--- source 1: alpha beta, started before the symbol table (--wait)"
proc_start early "$work/early.out" "${source[@]}" --wait 60000 "$join" alpha beta
sleep 1
proc_start symtab "$work/symtab.out" "${symtab[@]}" --quarantine 1 "$endpoint"
# A monitor of the same endpoint waits for the table too, and watches.
proc_start monitor "$work/monitor.out" \
  "${monitor[@]}" --wait 60000 "${monitor_endpoint:-$join}"
proc_reap early
cat "$work/early.out"
((proc_status[early] == 0)) || status=1
proc_wait_for monitor "attached" 60 || status=1

echo "--- source 2: gamma alpha"
"${source[@]}" "$join" gamma alpha || status=1
echo "--- source 3: delta, killed -9 once it sent its add-data"
proc_start doomed "$work/doomed.out" "${source[@]}" --linger 60000 "$join" delta
proc_wait_for symtab 'add-data from .*"delta"' 60 || status=1
proc_stop doomed 10 KILL || true
# Its SS_ID waits out the quarantine, then comes back.
proc_wait_for symtab "left ($gone)" 30 || status=1
proc_wait_for symtab 'SS_ID [0-9]* ("delta") is free again' 30 || status=1
echo "--- source 4: epsilon zeta eta theta, once delta's SS_ID is free again"
"${source[@]}" "$join" epsilon zeta eta theta || status=1
proc_wait_for monitor '"theta"' 30 || status=1

kill -INT "${proc_pid[monitor]}"
proc_stop symtab 30 || status=1
proc_has_line symtab "stopped by" || status=1
proc_stop monitor 30 || status=1
symtab_status=${proc_status[symtab]} monitor_status=${proc_status[monitor]}
# Without the carriage returns of the Windows programs.
sed -i 's/\r$//' "$work/symtab.out" "$work/monitor.out"
echo "--- symbol table"
cat "$work/symtab.out"
echo "--- monitor"
cat "$work/monitor.out"

if ((symtab_status != 0)); then
  echo "job.sh: the symbol table exited with $symtab_status" >&2
  status=1
fi
if [[ -e $work/symtab.sock || -e $work/symtab.endpoint ||
  -e $work/symtab.endpoint.lock ]]; then
  echo "job.sh: the socket or endpoint file was left behind" >&2
  status=1
fi
# A source given an endpoint that no build serves says so and exits 2.
bad=0
"${source[@]}" "no-scheme" alpha \
  2>"$work/bad.err" || bad=$?
if ((bad != 2)) || ! grep -q 'endpoint "no-scheme" names no scheme' "$work/bad.err"; then
  echo "job.sh: a source at a malformed endpoint exited with $bad:" >&2
  cat "$work/bad.err" >&2
  status=1
fi

if ((monitor_status != 0)); then
  echo "job.sh: the monitor exited with $monitor_status" >&2
  status=1
fi
registrations=$(grep -c "registration from" "$work/symtab.out" || true)
accepted=$(grep -c "add-data from" "$work/symtab.out" || true)
if ((registrations != 9 || accepted != 9)); then
  echo "job.sh: $registrations registrations and $accepted add-data reached the symbol table, not 9 and 9" >&2
  status=1
fi
# Four sources joined and left; the SS_ID of the killed one came back to
# the last, which took the four lowest.
joined=$(grep -c "joined$" "$work/symtab.out" || true)
left=$(grep -c "left (" "$work/symtab.out" || true)
delta_id=$(sed -n 's/.*registration from .*"delta".*-> SS_ID \([0-9]*\)$/\1/p' \
  "$work/symtab.out")
if ((joined != 4 || left < 3)) || [[ -z $delta_id ]] || ((delta_id > 4)) ||
  (($(grep -c -- "-> SS_ID $delta_id\$" "$work/symtab.out") < 2)); then
  echo "job.sh: the table saw $joined sources join and $left leave, or" \
    "delta's SS_ID ($delta_id) did not come back" >&2
  status=1
fi
# The monitor saw every message after it attached, decoded, and the peers.
seen=$(grep -c '"QORV.SYMSRC.REGISTER" from peer' "$work/monitor.out" || true)
if ((seen < 5)) || ! grep -q 'registration "theta"' "$work/monitor.out" ||
  ! grep -q "left ($gone)" "$work/monitor.out"; then
  echo "job.sh: the monitor saw $seen registrations, or not epsilon's," \
    "or not the killed source leave" >&2
  status=1
fi
exit $status
