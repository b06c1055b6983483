#!/usr/bin/env bash
# The main job between processes, from built programs: starts the symbol
# table (qorvmail-symtab), runs two sources (qorvmail-source) against it,
# stops the table as Ctrl-C would and checks that everything went through
# and nothing is left behind. Prints what each process printed.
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
symtab_pid=""

cleanup() {
  if [[ -n $symtab_pid ]] && kill -0 "$symtab_pid" 2>/dev/null; then
    kill -KILL "$symtab_pid" 2>/dev/null || true
    wait "$symtab_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

case $platform in
  linux)
    endpoint=unix:$work/symtab.sock
    symtab=("$bin/qorvmail-symtab") source=("$bin/qorvmail-source")
    join=$endpoint
    ;;
  win32)
    prefix=$(cd "${3:?$usage}" && pwd)
    endpoint=pipe:qorvmail-job-$$
    # The script and then wine become the program, so the pid of the
    # launch is the program's.
    wine=(sh "$(dirname "$0")/../cmake/wine-env.sh" run "$prefix")
    symtab=("${wine[@]}" "$bin/qorvmail-symtab.exe")
    source=("${wine[@]}" "$bin/qorvmail-source.exe")
    join=$endpoint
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
    join=tcp:@Z:$work/symtab.endpoint
    ;;
  *)
    echo "job.sh: unknown platform $platform" >&2
    exit 2
    ;;
esac

# Waits up to $2 seconds for the pattern $1 in the symbol table's output.
source "$(dirname "$0")/wait-for-symtab.sh"
wait_for() { wait_for_symtab "$work/symtab.out" "$1" "$2" "$symtab_pid"; }

"${symtab[@]}" "$endpoint" >"$work/symtab.out" </dev/null &
symtab_pid=$!
wait_for "serving" 60

status=0
echo "--- source 1: alpha beta"
"${source[@]}" "$join" alpha beta || status=1
echo "--- source 2: gamma alpha"
"${source[@]}" "$join" gamma alpha || status=1

kill -INT "$symtab_pid"
wait_for "stopped by" 30 || status=1
symtab_status=0
wait "$symtab_pid" || symtab_status=$?
symtab_pid=""
echo "--- symbol table"
cat "$work/symtab.out"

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

registrations=$(grep -c "registration from" "$work/symtab.out" || true)
accepted=$(grep -c "add-data from" "$work/symtab.out" || true)
if ((registrations != 4 || accepted != 4)); then
  echo "job.sh: $registrations registrations and $accepted add-data reached the symbol table, not 4 and 4" >&2
  status=1
fi
exit $status
