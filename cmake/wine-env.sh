#!/bin/sh
# The one place that says how the win32 build runs under wine: a private
# prefix, a 32-bit one, quiet, headless, without the .NET and HTML engines.
#   wine-env.sh start PREFIX        create the prefix if needed, then keep
#                                   one wineserver running for the tests
#   wine-env.sh stop PREFIX         end that wineserver
#   wine-env.sh run PREFIX PROGRAM [ARG...]
#                                   run PROGRAM (an .exe) under wine; its
#                                   exit status is the script's
#   wine-env.sh winpath PREFIX DIR  print DIR as the Windows path wine
#                                   gives it (for WINEPATH)
# WINEDEBUG, when set, replaces the quiet default (-all): the demo sets
# -all,warn+debugstr to show the library's debug text.
set -e
command=$1
export WINEPREFIX="$2"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
case "$command" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine wineboot -i </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    # A persistent server makes each test start in well under a second. It
    # and the services that the first wine program starts must not inherit
    # a test's output pipe, or ctest waits for them to close it; so start
    # both here, detached from every pipe.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  run)
    shift 2
    exec wine "$@"
    ;;
  winpath)
    winepath -w "$3" 2>/dev/null
    ;;
  *)
    echo "usage: $0 start|stop|run|winpath PREFIX ..." >&2
    exit 2
    ;;
esac
