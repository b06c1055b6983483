#!/usr/bin/env bash
# qorvmail-inspect on input too large to be a block, and on large input that
# it must read with memory near its size, never aborting. The large files
# are sparse, so they cost no disk.
#
#   large_input.sh MODE COMMAND...
#
# COMMAND runs the tool (under wine, the emulator's words and the .exe).
# MODE says what can be checked where:
#   native     the tool runs here without a sanitizer, so its address
#              space can be limited (prlimit --as): a 256 MiB file must be
#              read with room for the file and 8 MiB beyond what the tool
#              needs for a tiny block, hex text with room for half its
#              length, and a 3 GiB file must be refused for want of memory
#   wine       a 32-bit program (2 GiB of address space): a 384 MiB file is
#              read, a 3 GiB file refused for want of memory
#   sanitized  under AddressSanitizer or ThreadSanitizer, which need their
#              own address space: only the refusal of a file too large to be
#              a block, which allocates nothing
# Every mode: a file of 4 GiB and one byte is refused before it is read.
set -euo pipefail
mode=$1
shift
tool=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
MiB=$((1024 * 1024))

# run LIMIT_BYTES FILE ARGS...: the tool on FILE, its output in $work/out;
# sets $status. LIMIT_BYTES 0 runs it without a limit.
run() {
  local limit=$1 file=$2
  shift 2
  status=0
  if ((limit > 0)); then
    prlimit --as="$limit" "${tool[@]}" "$@" "$file" >"$work/out" 2>&1 </dev/null ||
      status=$?
  else
    "${tool[@]}" "$@" "$file" >"$work/out" 2>&1 </dev/null || status=$?
  fi
}

# expect WHAT STATUS REGEX: the last run ended with STATUS and printed a
# line that matches REGEX.
expect() {
  local what=$1 want=$2 regex=$3
  if [[ $status == "$want" ]] && grep -Eq "$regex" "$work/out"; then
    echo "ok: $what"
  else
    echo "FAILED: $what (status $status, expected $want and /$regex/):"
    tail -n 5 "$work/out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

sparse() {
  truncate -s "$2" "$work/$1"
  echo "$work/$1"
}

# The address space the tool needs for a tiny block, to the next 4 MiB.
base=0
if [[ $mode == native ]]; then
  printf '07' >"$work/tiny.bin"
  for ((mib = 4; mib <= 256; mib += 4)); do
    if prlimit --as=$((mib * MiB)) "${tool[@]}" --add "$work/tiny.bin" \
      >/dev/null 2>&1 || [[ $? == 1 ]]; then
      base=$((mib * MiB))
      break
    fi
  done
  if ((base == 0)); then
    echo "FAILED: the tool does not run in 256 MiB of address space"
    exit 1
  fi
  echo "the tool reads a tiny block in $((base / MiB)) MiB of address space"
fi

# Too large to be a block: refused by its size, before anything is read.
# Natively the address space is limited too, so that a tool that did read
# it would fail rather than take 4 GiB.
file=$(sparse over-4-GiB.bin $((4 * 1024 * MiB + 1)))
if [[ $mode == native ]]; then
  run $((base + 256 * MiB)) "$file" --add
else
  run 0 "$file" --add
fi
expect "a file of 4 GiB and one byte is refused" 2 \
  "holds 4294967297 bytes; a block has at most 4294967295"
rm -f "$file"

case $mode in
  native)
    file=$(sparse 256-MiB.bin $((256 * MiB)))
    run $((base + 256 * MiB + 8 * MiB)) "$file" --reg
    expect "256 MiB read in the room of the file and 8 MiB" 0 '^accepted'
    expect "a long byte run is cut" 0 \
      '^note: after text2: 256 bytes shown of 268435454; --full prints all'
    rm -f "$file"

    # 32 MiB of hex text, 16 MiB of bytes.
    head -c $((32 * MiB)) /dev/zero | tr '\0' '0' >"$work/zeros.hex"
    run $((base + 16 * MiB + 8 * MiB)) "$work/zeros.hex" --reg
    expect "hex text read in the room of its bytes and 8 MiB" 0 \
      '^registration block, 16777216 bytes'
    rm -f "$work/zeros.hex"

    file=$(sparse 3-GiB.bin $((3 * 1024 * MiB)))
    run $((base + 256 * MiB)) "$file" --reg
    expect "3 GiB without the memory for it is refused" 2 \
      "not enough memory for the 3221225472 bytes of "
    rm -f "$file"
    ;;
  wine)
    file=$(sparse 384-MiB.bin $((384 * MiB)))
    run 0 "$file" --reg
    expect "384 MiB read by the 32-bit tool" 0 '^accepted'
    rm -f "$file"

    file=$(sparse 3-GiB.bin $((3 * 1024 * MiB)))
    run 0 "$file" --reg
    expect "3 GiB, more than a 32-bit process holds, is refused" 2 \
      "not enough memory for the 3221225472 bytes of "
    rm -f "$file"
    ;;
  sanitized) ;;
  *)
    echo "usage: $0 native|wine|sanitized COMMAND..." >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
  echo "large input: $failures check(s) failed"
  exit 1
fi
echo "large input: PASS"
