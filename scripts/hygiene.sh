#!/usr/bin/env bash
# Code hygiene, for CI:
#   - format: every C++ file of the tree as .clang-format lays it out
#     (clang-format --dry-run --Werror);
#   - tidy: the library, the stand-in and the tools free of the findings of
#     .clang-tidy's checks, over the compile commands of a Linux build.
#
#   scripts/hygiene.sh [format|tidy|all]    (default all)
#
# CLANG_FORMAT and CLANG_TIDY name other binaries; HYGIENE_VERBOSE=1 shows
# the format changes that each failing file needs. Exits 1 when a check
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-all}
clang_format=${CLANG_FORMAT:-clang-format}
clang_tidy=${CLANG_TIDY:-clang-tidy}
status=0

check_format() {
  local version
  if ! version=$("$clang_format" --version); then
    echo "clang-format: FAIL (cannot run $clang_format)"
    return 1
  fi
  echo "=== clang-format (${version%%$'\n'*})"
  # Tracked files and new ones that are not ignored. Outside a checkout,
  # or without git, there is nothing to check: that is a failure, never a
  # pass on no files.
  local listing files=() bad=()
  if ! listing=$(git ls-files --cached --others --exclude-standard \
    -- '*.cpp' '*.h'); then
    echo "clang-format: FAIL (cannot list the files: git ls-files failed in $root)"
    return 1
  fi
  # Deleted files are still listed until the deletion is staged.
  local f
  while IFS= read -r f; do
    if [[ -f $f ]]; then files+=("$f"); fi
  done < <(LC_ALL=C sort -u <<<"$listing")
  if ((${#files[@]} == 0)); then
    echo "clang-format: FAIL (no C++ files found in $root)"
    return 1
  fi
  for f in "${files[@]}"; do
    if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then
      bad+=("$f")
      if [[ ${HYGIENE_VERBOSE:-0} == 1 ]]; then
        "$clang_format" "$f" | diff -u "$f" - || true
      fi
    fi
  done
  if ((${#bad[@]})); then
    printf '  not formatted: %s\n' "${bad[@]}"
    echo "clang-format: FAIL (${#bad[@]} of ${#files[@]} files; fix with: clang-format -i FILE)"
    return 1
  fi
  echo "clang-format: PASS (${#files[@]} files)"
}

check_tidy() {
  local version
  if ! version=$("$clang_tidy" --version); then
    echo "clang-tidy: FAIL (cannot run $clang_tidy)"
    return 1
  fi
  echo "=== clang-tidy ($(grep -i -m 1 version <<<"$version" | sed 's/^ *//'))"
  local build=$root/build/hygiene
  # The compile commands are written at configure time; nothing is built.
  cmake --preset linux-release -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DQORVMAIL_BUILD_TESTS=OFF -DQORVMAIL_BUILD_EXAMPLES=OFF >/dev/null

  local listing files=()
  if ! listing=$(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, sys
root = sys.argv[2] + "/"
names = {e["file"] for e in json.load(open(sys.argv[1]))}
for name in sorted(names):
    rel = name[len(root):] if name.startswith(root) else name
    if rel.startswith(("src/", "zkutil/", "tools/")):
        print(name)
EOF
  ); then
    echo "clang-tidy: FAIL (cannot read $build/compile_commands.json)"
    return 1
  fi
  if [[ -n $listing ]]; then mapfile -t files <<<"$listing"; fi
  if ((${#files[@]} == 0)); then
    echo "clang-tidy: FAIL (no files of src/, zkutil/ or tools/ to check)"
    return 1
  fi

  local out
  out=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-tidy.XXXXXX")
  # One process per file, in parallel, each into its own log.
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c '
    log="$1/$(printf %s "$2" | tr / _).log"
    "$3" -p "$4" --quiet --header-filter="^$5/(include|src|tools|zkutil)/" \
      --extra-arg=-Wno-unknown-warning-option "$2" >"$log" 2>&1 ||
      echo "$2" >>"$1/failed"' _ "$out" {} "$clang_tidy" "$build" "$root"

  if [[ -f $out/failed ]]; then
    # Each finding once, though every file that includes its header
    # reports it.
    cat "$out"/*.log | grep -E '^/.*: (warning|error): ' |
      sed "s|^$root/||" | sort -u | sed 's/^/  /'
    echo "clang-tidy: FAIL ($(sort -u "$out/failed" | wc -l) of ${#files[@]} files report findings)"
    rm -rf "$out"
    return 1
  fi
  rm -rf "$out"
  echo "clang-tidy: PASS (${#files[@]} files)"
}

if [[ $what == all || $what == format ]]; then
  check_format || status=1
fi
if [[ $what == all || $what == tidy ]]; then
  check_tidy || status=1
fi
exit "$status"
