#!/usr/bin/env bash
# Runs every test of the optimised Linux build (preset linux-release) under
# valgrind memcheck, through ctest so that each test keeps its own command
# line and environment. A test fails on any memcheck error and on any leak
# (definite, indirect or possible); "still reachable" is not a leak.
#
#   scripts/valgrind.sh [BUILD_DIR]     (default build/linux-release)
#
# scripts/valgrind.supp silences one thing only: GoogleTest printing the
# padding bytes of test parameters. Tests labelled own-allocator replace
# operator new themselves, which valgrind's allocator cannot share, and are
# left out; so are those labelled script, a bash script of programs whose
# shell valgrind would check in their place (bash keeps what it parsed), and
# those labelled load, whose time limits hold for the program as built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux-release}
jobs=$(nproc)

cmake --preset linux-release -B "$build" -DQORVMAIL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

options="--error-exitcode=99 --leak-check=full"
options+=" --show-leak-kinds=definite,indirect,possible"
options+=" --errors-for-leak-kinds=definite,indirect,possible"
options+=" --track-origins=yes --num-callers=30"
# A filter that left no test would pass on nothing: no tests is an error.
ctest --test-dir "$build" -T memcheck -j"$jobs" --output-on-failure \
  --no-tests=error \
  --label-exclude 'own-allocator|script|load' \
  --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=$options" \
  --overwrite "MemoryCheckSuppressionFile=$PWD/scripts/valgrind.supp"
