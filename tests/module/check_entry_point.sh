#!/bin/sh
# Checks that a DLL's PE entry point (AddressOfEntryPoint) is ModuleEntry
# and not the C runtime's DllMainCRTStartup.
#   check_entry_point.sh OBJDUMP NM DLL
set -eu
if [ $# -ne 3 ]; then
  echo "usage: $0 OBJDUMP NM DLL" >&2
  exit 2
fi
objdump=$1 nm=$2 dll=$3

headers=$("$objdump" -p "$dll")
entry=$(printf '%s\n' "$headers" | awk '$1 == "AddressOfEntryPoint" { print $2 }')
base=$(printf '%s\n' "$headers" | awk '$1 == "ImageBase" { print $2 }')
routine=$("$nm" "$dll" | awk '$3 == "_ModuleEntry@12" { print $1 }')
if [ -z "$entry" ] || [ -z "$base" ] || [ -z "$routine" ]; then
  echo "cannot read entry point, image base or _ModuleEntry@12 of $dll" >&2
  exit 1
fi
if [ $((0x$base + 0x$entry)) -ne $((0x$routine)) ]; then
  actual=$("$nm" "$dll" | awk -v a="$(printf '%08x' $((0x$base + 0x$entry)))" \
    'tolower($1) == a { print $3 }')
  echo "entry point of $dll is ${actual:-unknown} at 0x$entry, not _ModuleEntry@12" >&2
  exit 1
fi
echo "entry point of $dll is _ModuleEntry@12"
