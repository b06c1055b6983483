#!/usr/bin/env bash
# Builds and runs every test on both targets: Linux under ASan and UBSan
# (preset linux), the optimised Linux build (linux-release), 32-bit Windows
# under wine (win32), the suite under ThreadSanitizer (tsan) and under
# valgrind memcheck, and the block inspector built at -m32 on large input;
# then a consumer of the installed package on each
# target, the format and clang-tidy checks, and the fuzz targets at both
# widths: every corpus file once, then each target for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in linux linux-release win32 tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [[ $preset == win32 ]]; then
    # The build made the wine prefix (on a fresh clone) and must leave no
    # wine process of it running.
    sh cmake/wine-env.sh leftovers "$PWD/build/win32/wineprefix"
  fi
  ctest --preset "$preset"
done

echo "=== qorvmail-inspect at -m32 on large input"
cmake --preset linux-m32 >/dev/null
cmake --build --preset linux-m32 --target qorvmail-inspect >/dev/null
bash tests/blockinfo/large_input.sh native build/linux-m32/bin/qorvmail-inspect

echo "=== valgrind memcheck of the linux-release tests"
bash scripts/valgrind.sh

echo "=== installed package"
bash scripts/consumer-test.sh
echo "=== hygiene"
bash scripts/hygiene.sh
echo "=== fuzzing"
bash scripts/fuzz.sh --replay
bash scripts/fuzz.sh --seconds 30

# The closing line, for readers of the log: every ctest run above passed.
echo "=== all tests passed"
