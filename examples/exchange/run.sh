#!/usr/bin/env bash
# Runs the example between processes from the folder of its programs:
# starts the symbol table, runs a source that registers two sources and
# sends their add-data, and one whose source has no name (refused, with the
# table's reason), then stops the table as Ctrl-C would. Prints what each
# program printed.
#
#   run.sh linux BIN_DIR          over a socket in a new folder of mode 0700
#   run.sh win32 BIN_DIR PREFIX   the Windows build under wine in the wine
#                                 prefix PREFIX, over a named pipe
#
# Exits 0 when every outcome was the expected one and the table stopped
# cleanly, leaving nothing behind; 1 otherwise. Every wait is bounded; the
# table is killed if it outlives the script.
set -euo pipefail

usage="usage: run.sh linux|win32 BIN_DIR [PREFIX]"
platform=${1:?$usage}
bin=${2:?$usage}
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-example.XXXXXX")
source "$(dirname "$0")/../../scripts/lib/processes.sh"
cleanup() {
  proc_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

case $platform in
  linux)
    endpoint=unix:$work/table.sock
    run=()
    exe=
    ;;
  win32)
    endpoint=pipe:qorvmail-example-$$
    # wine-env.sh and then wine become the program: the pid is the table's.
    run=(sh "$(dirname "$0")/../../cmake/wine-env.sh" run
      "$(cd "${3:?$usage}" && pwd)")
    exe=.exe
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
table=("${run[@]}" "$bin/qorvmail-example-table$exe")
source=("${run[@]}" "$bin/qorvmail-example-source$exe")

# Lines as printed, without the CR of a Windows program's line ends.
lines() { tr -d '\r' <"$1"; }
# expect FILE LINE: FILE has the line LINE.
status=0
expect() {
  if ! lines "$1" | grep -qxF "$2"; then
    echo "run.sh: no line \"$2\" in $(basename "$1")" >&2
    status=1
  fi
}
proc_start table "$work/table.out" "${table[@]}" "$endpoint"
if proc_wait_for table '^serving' 60; then
  "${source[@]}" "$endpoint" alpha beta >"$work/first.out" </dev/null ||
    { echo "run.sh: the first source exited with $?" >&2; status=1; }
  nameless=0
  "${source[@]}" "$endpoint" alpha "" >"$work/second.out" </dev/null ||
    nameless=$?
  ((nameless == 1)) ||
    { echo "run.sh: the second source exited with $nameless, not 1" >&2; status=1; }
else
  status=1
fi
# The table ends once it has left the exchange: 30 s at most.
proc_stop table 30 || status=1
proc_has_line table '^stopped by' || {
  echo "run.sh: the table did not print \"stopped by\"" >&2
  status=1
}
table_status=${proc_status[table]}
for out in table first second; do
  [[ -e $work/$out.out ]] || continue
  echo "--- $out"
  lines "$work/$out.out"
done

((table_status == 0)) ||
  { echo "run.sh: the table exited with $table_status" >&2; status=1; }
expect "$work/first.out" '"alpha": SS_ID 1, source 1 of the example table'
expect "$work/first.out" '"beta": add-data Ok'
expect "$work/second.out" '"alpha": SS_ID 1, source 1 of the example table'
expect "$work/second.out" '"": not registered (InvalidId) a source needs a name'
if ! lines "$work/table.out" |
  grep -qxE 'add-data from process [0-9]+, SS_ID 2: "hello from beta", taken'; then
  echo "run.sh: the table did not take the add-data of beta" >&2
  status=1
fi
if [[ $platform == linux ]]; then
  expect "$work/table.out" 'stopped by SIGINT: 4 registrations, 3 add-data'
  [[ ! -e $work/table.sock ]] ||
    { echo "run.sh: the table left its socket behind" >&2; status=1; }
else
  expect "$work/table.out" 'stopped by Ctrl-C: 4 registrations, 3 add-data'
fi
exit $status
