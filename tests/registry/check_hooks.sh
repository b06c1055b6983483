#!/bin/sh
# The registry's hooks for tests live in its test build alone:
#   check_hooks.sh pe|elf OBJDUMP NM SHIPPED TESTING PROGRAM [LIBRARY...]
# SHIPPED (the shipped ZKUtil) exports no hook, TESTING (zkutil_testing)
# exports each, and PROGRAM (the registry's tests) loads TESTING and
# neither SHIPPED nor any LIBRARY: one registry in the process, the one the
# hooks steer.
set -eu
if [ $# -lt 6 ]; then
  echo "usage: $0 pe|elf OBJDUMP NM SHIPPED TESTING PROGRAM [LIBRARY...]" >&2
  exit 2
fi
kind=$1 objdump=$2 nm=$3 shipped=$4 testing=$5 program=$6
shift 6
hooks="SetDestructionObserver SetRootMissing"

# exports LIBRARY: the names it exports, one a line.
exports() {
  case "$kind" in
    pe) "$objdump" -p "$1" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' ;;
    elf) "$nm" -D --defined-only "$1" | awk 'NF >= 3 { print $NF }' ;;
  esac
}
# loaded_name LIBRARY: the name a program that links LIBRARY loads it by.
loaded_name() {
  case "$kind" in
    pe) basename "$1" ;;
    elf) "$objdump" -p "$1" | awk '$1 == "SONAME" { print $2 }' ;;
  esac
}
# needed PROGRAM: the names of the libraries it loads, one a line.
needed() {
  case "$kind" in
    pe) "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' ;;
    elf) "$objdump" -p "$1" | awk '$1 == "NEEDED" { print $2 }' ;;
  esac
}
case "$kind" in
  pe | elf) ;;
  *)
    echo "$0: unknown kind $kind" >&2
    exit 2 ;;
esac

failed=0
fail() {
  echo "$*"
  failed=1
}

for library in "$shipped" "$testing"; do
  if [ -z "$(exports "$library")" ]; then
    echo "no exports found in $library" >&2
    exit 1
  fi
done
for hook in $hooks; do
  exports "$shipped" | grep -F "$hook" >/dev/null &&
    fail "$shipped exports $hook"
  exports "$testing" | grep -F "$hook" >/dev/null ||
    fail "$testing does not export $hook"
done

loads=$(needed "$program")
if [ -z "$loads" ]; then
  echo "no libraries found that $program loads" >&2
  exit 1
fi
# is_loaded LIBRARY: PROGRAM loads it (DLL names match in any case).
is_loaded() {
  name=$(loaded_name "$1")
  if [ -z "$name" ]; then
    echo "no name found for $1" >&2
    exit 1
  fi
  printf '%s\n' "$loads" | grep -ixF "$name" >/dev/null
}
is_loaded "$testing" || fail "$program does not load $testing"
for library in "$shipped" "$@"; do
  if is_loaded "$library"; then fail "$program loads $library"; fi
done

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "hooks only in $testing; $program loads it alone"
