#!/usr/bin/env bash
# The main job: installs what it needs (scripts/install-deps.sh demo),
# builds the library and its programs without the tests, then runs the job
# between processes (scripts/job.sh): a source (qorvmail-source) starts
# before its symbol table and waits for it, the table (qorvmail-symtab)
# hosts the exchange while a monitor (qorvmail-monitor) watches every
# message and every source join and leave, more sources register and send
# add-data, one is killed -9 and its SS_ID comes back, after its
# quarantine, to the next source; then the table is stopped as Ctrl-C
# would. First on Linux over a local socket, then as the Windows build
# under wine over a named pipe, and last a Linux symbol table serving
# sources of the Windows build over tcp: on loopback. Leaves nothing
# running.
#
# The builds go to build/demo-linux and build/demo-win32, away from the
# presets' own folders, whose tests need more than the demo installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo

programs=(--target qorvmail-symtab --target qorvmail-source
  --target qorvmail-monitor)
lean=(-DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF)
cmake --preset linux-release -B build/demo-linux "${lean[@]}" >/dev/null
cmake --build build/demo-linux -j8 "${programs[@]}" >/dev/null
cmake --preset win32 -B build/demo-win32 "${lean[@]}" >/dev/null
cmake --build build/demo-win32 -j8 "${programs[@]}" >/dev/null

prefix="$PWD/build/demo-win32/wineprefix"
trap 'sh cmake/wine-env.sh stop "$prefix"' EXIT
# The wine prefix, made once (10 to 15 s), and no wine process left of it.
sh cmake/wine-env.sh prepare "$prefix"

echo "=== Linux: a symbol table, its monitor and four sources over unix:"
bash scripts/job.sh linux build/demo-linux/bin
echo
echo "=== Windows (wine): a symbol table, its monitor and four sources over pipe:"
bash scripts/job.sh win32 build/demo-win32/bin "$prefix"
echo
echo "=== Linux and Windows: a Linux symbol table and monitor, four Windows sources (wine) over tcp:"
bash scripts/job.sh mixed build/demo-linux/bin build/demo-win32/bin "$prefix"
