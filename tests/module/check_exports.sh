#!/bin/sh
# Compares a built library's export table with the expected list.
#   check_exports.sh pe  OBJDUMP LIBRARY EXPECTED CXXFILT   (a DLL)
#   check_exports.sh elf NM      LIBRARY EXPECTED CXXFILT   (a shared object)
# The list holds the demangled names, one a line, sorted bytewise. A name
# that demangles alike for several symbols (the constructor and destructor
# variants) stands there once per symbol. Any missing or extra name fails.
set -eu
if [ $# -ne 5 ]; then
  echo "usage: $0 pe|elf TOOL LIBRARY EXPECTED CXXFILT" >&2
  exit 2
fi
kind=$1 tool=$2 library=$3 expected=$4 cxxfilt=$5

case "$kind" in
  pe)
    # The rows of the "[Ordinal/Name Pointer] Table": "[   3] name".
    names=$("$tool" -p "$library" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p') ;;
  elf)
    names=$("$tool" -D --defined-only "$library" | awk 'NF >= 3 { print $NF }') ;;
  *)
    echo "$0: unknown kind $kind" >&2
    exit 2 ;;
esac

actual=$(printf '%s\n' "$names" | "$cxxfilt" | LC_ALL=C sort)
if [ -z "$names" ]; then
  echo "no exports found in $library" >&2
  exit 1
fi

if printf '%s\n' "$actual" | diff -u "$expected" - >/dev/null; then
  echo "exports of $library match $expected ($(printf '%s\n' "$actual" | wc -l) names)"
  exit 0
fi
echo "exports of $library differ from $expected"
echo "('-' expected but missing, '+' exported but not expected):"
printf '%s\n' "$actual" | diff -u "$expected" - | sed -n '3,$p' | grep '^[-+]' || true
exit 1
