#!/usr/bin/env bash
# Builds and runs every test on both targets: Linux under ASan and UBSan
# (preset linux), the optimised Linux build (linux-release) and 32-bit
# Windows under wine (win32).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in linux linux-release win32; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
