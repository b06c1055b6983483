#!/usr/bin/env bash
# The scripts' helper for programs run in the background
# (scripts/lib/processes.sh): a line waited for, a program that never
# prints it or ends first, a stop that is taken, one that is not and ends
# in a kill, and the clean-up of whatever still runs. Prints
# "processes: PASS" when every case held.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/processes.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-processes.XXXXXX")
trap 'proc_cleanup; rm -rf "$work"' EXIT

failures=0
check() {
  if ! eval "$2"; then
    echo "processes_test.sh: $1" >&2
    failures=$((failures + 1))
  fi
}

# A host that serves until SIGINT, which it takes with status 130. (A
# shell could not: a script's background programs start with SIGINT
# ignored, and a shell cannot trap a signal ignored at its start.)
proc_start host "$work/host.out" perl -e '
  $| = 1;
  $SIG{INT} = sub { print "stopped\n"; exit 130 };
  print "serving\n";
  sleep 1 while 1;'
check "the line that came was not seen" 'proc_wait_for host "^serving" 10'
check "a line that never comes was seen" '! proc_wait_for host "^never" 1 2>/dev/null'
check "the stop was not taken" 'proc_stop host 10'
check "the status of a stopped program is not its own (${proc_status[host]:-})" \
  '((proc_status[host] == 130))'
check "the program's last line was lost" 'proc_has_line host "^stopped"'

# One that ends before it prints the line: the wait ends with it, not at
# its bound.
proc_start quitter "$work/quitter.out" sh -c 'exit 3'
start=$SECONDS
check "a program that ended was waited for" '! proc_wait_for quitter "^serving" 30 2>/dev/null'
check "the wait outlived the program" '((SECONDS - start < 10))'
proc_reap quitter
check "the status of a program that ended is lost" '((proc_status[quitter] == 3))'

# One that ignores SIGINT is killed once its time is up.
proc_start stubborn "$work/stubborn.out" sh -c 'trap "" INT; while :; do sleep 0.1; done'
sleep 0.2
check "a program that ignored the stop was not killed" '! proc_stop stubborn 1'
check "a killed program's status is not SIGKILL's" '((proc_status[stubborn] == 137))'

# The clean-up kills what still runs.
proc_start left "$work/left.out" sleep 100
pid=${proc_pid[left]}
proc_cleanup
check "the clean-up left a program running" '! kill -0 "$pid" 2>/dev/null'

((failures == 0)) && echo "processes: PASS"
