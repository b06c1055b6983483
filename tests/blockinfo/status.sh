#!/bin/sh
# status.sh STATUS [--stdin FILE] COMMAND...: runs COMMAND (with FILE as its
# standard input), passes its output on, and fails, saying so, unless it
# ended with STATUS.
want=$1
shift
input=/dev/null
if [ "$1" = --stdin ]; then
  input=$2
  shift 2
fi
"$@" <"$input" 2>&1
got=$?
if [ "$got" -ne "$want" ]; then
  echo "status: expected $want, got $got"
  exit 1
fi
