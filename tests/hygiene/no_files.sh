#!/usr/bin/env bash
# scripts/hygiene.sh must fail when it has nothing to check, never pass on
# no files: run from a copy outside any checkout, and from a checkout that
# holds no C++ file; and pass on a checkout with one formatted file, so
# that the first two fail for the reason they name.
#
#   no_files.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: no_files.sh SOURCE_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-hygiene.XXXXXX")
trap 'rm -rf "$work"' EXIT
# No checkout above the copies counts, wherever TMPDIR is.
export GIT_CEILING_DIRECTORIES=$work
unset GIT_DIR GIT_WORK_TREE

failures=0
# expect NAME STATUS PATTERN: hygiene.sh format in $work/NAME exits with
# STATUS and prints PATTERN.
expect() {
  local tree=$work/$1 status=0
  bash "$tree/scripts/hygiene.sh" format >"$tree.out" 2>&1 || status=$?
  if ((status == $2)) && grep -q "$3" "$tree.out"; then
    echo "ok: $1: status $status, \"$3\""
  else
    echo "FAILED: $1: status $status, expected $2 and \"$3\":"
    sed 's/^/    /' "$tree.out"
    failures=$((failures + 1))
  fi
}
copy() {
  mkdir -p "$work/$1/scripts"
  cp "$source_dir/scripts/hygiene.sh" "$work/$1/scripts/"
  cp "$source_dir/.clang-format" "$work/$1/"
}

copy outside
expect outside 1 "clang-format: FAIL (cannot list the files"

copy empty
git -C "$work/empty" init -q
expect empty 1 "clang-format: FAIL (no C++ files found"

copy one
git -C "$work/one" init -q
printf 'int main() { return 0; }\n' >"$work/one/main.cpp"
expect one 0 "clang-format: PASS (1 files)"

((failures == 0)) || exit 1
echo "hygiene without files: PASS"
