#!/usr/bin/env bash
# A program's stop request from outside, through Util::StopRequest in the
# test peer (qorvmail_exchange_peer stop): on Linux SIGINT, SIGINT to a
# program started with SIGINT ignored (as a shell starts one in the
# background) and SIGTERM; under wine SIGINT, which wine hands the program
# as Ctrl-C.
#
#   stop_request.sh linux BIN_DIR
#   stop_request.sh win32 BIN_DIR PREFIX
#
# Exits 0 when each stop was taken and named; every wait is bounded and
# the peer is killed if it outlives the script.
set -euo pipefail

usage="usage: stop_request.sh linux|win32 BIN_DIR [PREFIX]"
platform=${1:?$usage}
bin=${2:?$usage}
case $platform in
  linux) peer=("$bin/qorvmail_exchange_peer") ;;
  win32)
    prefix=$(cd "${3:?$usage}" && pwd)
    peer=(sh "$(dirname "$0")/../../../cmake/wine-env.sh" run "$prefix"
      "$bin/qorvmail_exchange_peer.exe")
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-stop.XXXXXX")
source "$(dirname "$0")/../../../scripts/lib/processes.sh"
cleanup() {
  proc_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

with_sigint_ignored() {
  trap '' INT
  exec "$@"
}

# stop SIGNAL EXPECTED [ignored]: starts the peer (with SIGINT ignored when
# asked), sends SIGNAL once it waits, and checks that it names EXPECTED.
stops=0
stop() {
  # A file of its own for each case: a line left by the one before would
  # pass for this one's.
  local out=$work/$((++stops)).out
  if [[ ${3:-} == ignored ]]; then
    proc_start peer "$out" with_sigint_ignored "${peer[@]}" stop
  else
    proc_start peer "$out" "${peer[@]}" stop
  fi
  proc_wait_for peer '^waiting' 60 || true  # not waiting: a failure below
  proc_stop peer 30 "$1" || true            # killed: a failure below
  local status=${proc_status[peer]}
  # A Windows program ends its lines in CR LF.
  if ((status != 0)) || ! tr -d '\r' <"$out" | grep -qx "stopped by $2"; then
    echo "stop_request.sh: $1${3:+ ($3)}: exit status $status, not \"stopped by $2\":" >&2
    cat "$out" >&2
    return 1
  fi
  echo "$1${3:+ ($3)}: stopped by $2"
}

if [[ $platform == linux ]]; then
  stop INT SIGINT
  stop INT SIGINT ignored
  stop TERM SIGTERM
else
  stop INT Ctrl-C
fi
