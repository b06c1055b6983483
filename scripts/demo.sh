#!/usr/bin/env bash
# The main job: builds the library and runs the demo of the whole traffic
# through the stand-in post office, on Linux and, under wine, as the
# Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target qorvmail_demo >/dev/null
echo "=== Linux"
build/linux-release/bin/qorvmail_demo

cmake --preset win32 >/dev/null
cmake --build --preset win32 --target qorvmail_demo wine_prefix >/dev/null
echo "=== Windows (wine)"
prefix="$PWD/build/win32/wineprefix"
# warn+debugstr shows the library's debug text, as a debugger would.
WINEDEBUG=-all,warn+debugstr \
  sh cmake/wine-env.sh run "$prefix" build/win32/bin/qorvmail_demo.exe
sh cmake/wine-env.sh stop "$prefix"
