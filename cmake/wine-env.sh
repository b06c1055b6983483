#!/bin/sh
# Prepares and tears down the private wine prefix of a win32 build.
#   wine-env.sh start PREFIX   create the prefix if needed, then keep one
#                              wineserver running for the tests
#   wine-env.sh stop PREFIX    end that wineserver
set -e
export WINEPREFIX="$2" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
case "$1" in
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
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
