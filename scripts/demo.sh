#!/usr/bin/env bash
# The main job: builds the library and its two programs, then runs the job
# between processes (scripts/job.sh): a symbol table (qorvmail-symtab)
# hosts the exchange, two sources (qorvmail-source) register and send
# add-data, and the table is stopped as Ctrl-C would. First on Linux over a
# local socket, then as the Windows build under wine over a named pipe, and
# last a Linux symbol table serving sources of the Windows build over tcp:
# on loopback. Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

programs=(--target qorvmail-symtab --target qorvmail-source)
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release "${programs[@]}" >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 "${programs[@]}" --target wine_prefix >/dev/null

prefix="$PWD/build/win32/wineprefix"
trap 'sh cmake/wine-env.sh stop "$prefix"' EXIT

echo "=== Linux: a symbol table and two sources over unix:"
bash scripts/job.sh linux build/linux-release/bin
echo
echo "=== Windows (wine): a symbol table and two sources over pipe:"
bash scripts/job.sh win32 build/win32/bin "$prefix"
echo
echo "=== Linux and Windows: a Linux symbol table serving two Windows sources (wine) over tcp:"
bash scripts/job.sh mixed build/linux-release/bin build/win32/bin "$prefix"
