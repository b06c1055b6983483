#!/usr/bin/env bash
# Line and branch coverage of src/ by the Linux tests: builds the coverage
# preset (g++ --coverage), runs every test and reports with gcovr (gcov's
# branch counting, not llvm-cov's), leaving out the branches that only
# exceptions take and those that the compiler marks unreachable.
#
#   scripts/coverage.sh [BUILD_DIR]     (default build/coverage)
#
# Prints the table per file and the summary; writes
# BUILD_DIR/coverage/index.html with the annotated sources. The Windows-only
# sources (src/**/*_win32.cpp) are not built on Linux and lie outside the
# figure; the script names them. Lines and branches marked GCOVR_EXCL_*
# in src/ are left out with the reason written beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/coverage}
jobs=$(nproc)

cmake --preset coverage -B "$build" -DQORVMAIL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j"$jobs" --output-on-failure >/dev/null

mkdir -p "$build/coverage"
# Search only this build for coverage data: other build folders of the
# tree may hold data of older sources.
gcovr_args=(--root . --object-directory "$build" --filter 'src/'
            --exclude-directories "$build/CMakeFiles"
            --exclude-throw-branches --exclude-unreachable-branches
            "$build")
gcovr "${gcovr_args[@]}" --html-details "$build/coverage/index.html" >/dev/null
echo "=== lines"
gcovr "${gcovr_args[@]}"
echo "=== branches"
gcovr "${gcovr_args[@]}" --branches --print-summary

echo "=== outside the figure (Windows only, not built on Linux)"
find src -name '*_win32.cpp' | sort | sed 's/^/  /'
echo "=== marked exceptions in src/"
grep -rn 'GCOVR_EXCL' src | sed 's/^/  /' || echo "  none"
