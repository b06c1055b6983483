#!/bin/sh
# The one place that says how the win32 build runs under wine: a private
# prefix, a 32-bit one, quiet, headless, without the .NET and HTML engines.
#   wine-env.sh prepare PREFIX      create the prefix if needed, and leave
#                                   no wine process of it running (the
#                                   build)
#   wine-env.sh start PREFIX        create the prefix if needed, then keep
#                                   one wineserver running for the tests
#   wine-env.sh stop PREFIX         end that wineserver and what it runs
#   wine-env.sh run PREFIX PROGRAM [ARG...]
#                                   run PROGRAM (an .exe) under wine; its
#                                   exit status is the script's
#   wine-env.sh winpath PREFIX DIR  print DIR as the Windows path wine
#                                   gives it (for WINEPATH)
#   wine-env.sh leftovers PREFIX    list the processes of PREFIX still
#                                   running; exit 1 if there are any
# WINEDEBUG, when set, replaces the quiet default (-all): the demo sets
# -all,warn+debugstr to show the library's debug text.
set -e
command=$1
if [ "$command" = leftovers ]; then
  # Every process that wine runs for a prefix, wineserver included, has it
  # in its environment; this script's own does not.
  unset WINEPREFIX
  found=0
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$2"; then
      pid=${environ#/proc/}
      pid=${pid%/environ}
      printf 'left running: %s %s\n' "$pid" \
        "$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
      found=1
    fi
  done
  exit "$found"
fi

export WINEPREFIX="$2"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
create() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wine wineboot -i </dev/null >/dev/null 2>&1
    # Until the server that the creation started has ended, with every
    # service it ran.
    wineserver -w
  fi
}
case "$command" in
  prepare)
    create
    ;;
  start)
    create
    # A persistent server makes each test start in well under a second. It
    # and the services that the first wine program starts must not inherit
    # a test's output pipe, or ctest waits for them to close it; so start
    # both here, detached from every pipe.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
  run)
    shift 2
    exec wine "$@"
    ;;
  winpath)
    winepath -w "$3" 2>/dev/null
    ;;
  *)
    echo "usage: $0 prepare|start|stop|run|winpath|leftovers PREFIX ..." >&2
    exit 2
    ;;
esac
