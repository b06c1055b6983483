#!/bin/sh
# check_man.sh PAGE NAME: the manual page PAGE formats without a single
# warning, from groff with every warning on (-ww) and from man itself, and
# its NAME section names NAME. groff and man only warn, exiting 0, so any
# text they write fails the check.
set -eu
page=$1 name=$2
if ! warnings=$(groff -man -Tutf8 -z -ww "$page" 2>&1) || [ -n "$warnings" ]; then
  printf 'groff on %s:\n%s\n' "$page" "$warnings"
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$out") ||
  [ -n "$warnings" ]; then
  printf 'man on %s:\n%s\n' "$page" "$warnings"
  exit 1
fi
if ! grep -Eq "^ *$name +- " "$out"; then
  echo "$page: the NAME section does not name $name"
  exit 1
fi
echo "man page $name: PASS"
