#!/usr/bin/env bash
# Builds and runs every test on both targets: Linux under ASan and UBSan
# (preset linux), the optimised Linux build (linux-release) and 32-bit
# Windows under wine (win32); then a consumer of the installed package on
# each, and the format and clang-tidy checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in linux linux-release win32; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "=== installed package"
bash scripts/consumer-test.sh
echo "=== hygiene"
bash scripts/hygiene.sh

# The closing line, for readers of the log: every ctest run above passed.
echo "=== all tests passed"
