#!/usr/bin/env bash
# The main job between a Linux process and a Windows one (the win32 build
# under wine), over tcp: on loopback, both ways: a Linux qorvmail-symtab
# serving a Windows source and then a Linux one, and a qorvmail-symtab.exe
# serving a Linux source and then a Windows one.
#
#   scripts/interop.sh [--native] LINUX_BIN WIN32_BIN PREFIX
#
# LINUX_BIN and WIN32_BIN hold the programs of the linux-release and win32
# builds; PREFIX is the wine prefix, whose wineserver the script starts and
# ends. With --native each platform serves its own sources instead, over
# unix: and pipe:, which checks the same blocks without tcp:.
#
# Checks, for every symbol table and source: each registration answered
# with the expected SS_ID and information, the add-data of each SS_ID
# accepted and one of a stray SS_ID refused, the blocks that the symbol
# table received byte for byte those that the sources marshalled
# (--print-blocks), every source's blocks the same on both platforms, a
# second symbol table of the other platform at the same endpoint file
# refused while the first serves (over tcp:), a clean stop that removed
# the endpoint file or socket, and no wine process left. Exits 0 when all
# held, 1 otherwise. Every wait is bounded; whatever the script started is
# ended when it exits.
set -euo pipefail

native=0
if [[ ${1:-} = --native ]]; then
  native=1
  shift
fi
usage="usage: interop.sh [--native] LINUX_BIN WIN32_BIN PREFIX"
linux_bin=$(cd "${1:?$usage}" && pwd)
win32_bin=$(cd "${2:?$usage}" && pwd)
prefix=$(cd "${3:?$usage}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
wine_env=(sh "$here/../cmake/wine-env.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/qorvmail-interop.XXXXXX")
source "$here/lib/processes.sh"

cleanup() {
  proc_cleanup
  "${wine_env[@]}" stop "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT

# One wineserver for every wine program below, so that each starts in a
# fraction of a second.
"${wine_env[@]}" start "$prefix"

# Sets `program` to the command that runs qorvmail-$2 of platform $1. Wine
# is exec'd in the end, so the pid of a launch is the program's.
program_of() {
  if [[ $1 = linux ]]; then
    program=("$linux_bin/qorvmail-$2")
  else
    program=("${wine_env[@]}" run "$prefix" "$win32_bin/qorvmail-$2.exe")
  fi
}

# Sets `path` to the file $2 of the work folder as platform $1 names it:
# under wine, the Linux path /X is Z:/X.
path_of() {
  if [[ $1 = linux ]]; then path=$work/$2; else path=Z:$work/$2; fi
}

# The "block ..." lines of an output, without the carriage returns of the
# Windows programs.
blocks_of() { tr -d '\r' <"$1" | grep -o 'block .*' || true; }

failures=0
fail() {
  echo "interop.sh: $*" >&2
  failures=$((failures + 1))
}

# Runs one symbol table of platform $2 and a source of each platform after
# it ($3...), sequentially; $1 names the case and its files.
run_case() {
  local name=$1 host=$2
  shift 2
  local out=$work/$name.symtab.out host_endpoint leftover
  if ((native)); then
    if [[ $host = linux ]]; then
      host_endpoint=unix:$work/$name.sock
    else
      host_endpoint=pipe:qorvmail-interop-$$-$name
    fi
    leftover=$work/$name.sock
  else
    path_of "$host" "$name.endpoint"
    host_endpoint=tcp:127.0.0.1:0@$path
    leftover=$work/$name.endpoint
  fi
  echo "--- $name: symbol table ($host) at $host_endpoint"
  program_of "$host" symtab
  proc_start symtab "$out" "${program[@]}" --print-blocks "$host_endpoint"
  proc_wait_for symtab "serving" 60 || {
    fail "$name: the symbol table did not start"
    proc_stop symtab 0 KILL || true
    return
  }
  local serving symtab_process
  serving=$(tr -d '\r' <"$out" | grep -m1 'serving')
  symtab_process=$(sed -n 's/.*(process \([0-9]*\))$/\1/p' <<<"$serving")
  echo "$serving"
  # Port 0 asked the system for one; the table names the one it got.
  if ((!native)) && ! grep -q 'serving tcp:127\.0\.0\.1:[1-9][0-9]*@' <<<"$serving"; then
    fail "$name: the symbol table did not name the port it serves"
  fi

  # One endpoint file has one host, whichever build hosts it.
  if ((!native)); then
    local other=linux second_out=$work/$name.second.out second_status=0
    [[ $host = linux ]] && other=win32
    path_of "$other" "$name.endpoint"
    program_of "$other" symtab
    timeout 30 "${program[@]}" "tcp:127.0.0.1:0@$path" \
      >"$second_out" 2>&1 </dev/null || second_status=$?
    if ((second_status != 2)) ||
      ! grep -q 'is served by another process (pid [0-9]*)' "$second_out"; then
      fail "$name: a second symbol table ($other) was not refused (status $second_status): $(tr -d '\r' <"$second_out")"
    else
      echo "--- $name: a second symbol table ($other) at the same file was refused"
    fi
  fi

  local source i=0 sources=$#
  for source in "$@"; do
    i=$((i + 1))
    local source_out=$work/$name.source$i.out join_endpoint
    if ((native)); then
      join_endpoint=$host_endpoint
    else
      path_of "$source" "$name.endpoint"
      join_endpoint=tcp:@$path
    fi
    echo "--- $name: source $i ($source) at $join_endpoint"
    program_of "$source" source
    local status=0
    timeout 120 "${program[@]}" --print-blocks --from interop \
      --stray-id 200 "$join_endpoint" alpha beta \
      >"$source_out" </dev/null || status=$?
    tr -d '\r' <"$source_out" | grep -v '\] block ' || true
    ((status == 0)) || fail "$name: source $i ($source) exited with $status"
    local expected
    for expected in \
      "registered \"alpha\": SS_ID 1, information \"symbol table $symtab_process: \\\"alpha\\\" is SS_ID 1\"" \
      "registered \"beta\": SS_ID 2, information \"symbol table $symtab_process: \\\"beta\\\" is SS_ID 2\"" \
      "add-data for SS_ID 1, 26 bytes: accepted" \
      "add-data for SS_ID 2, 25 bytes: accepted" \
      "add-data for stray SS_ID 200: refused"; do
      tr -d '\r' <"$source_out" | grep -qF "$expected" ||
        fail "$name: source $i ($source) did not print: $expected"
    done
    blocks_of "$source_out" >"$work/$name.source$i.blocks"
    if [[ ! -s $work/$name.source$i.blocks ]]; then
      fail "$name: source $i ($source) printed no blocks"
    fi
    # Every source, of either platform, marshals the same input alike.
    if [[ ! -e $work/reference.blocks ]]; then
      cp "$work/$name.source$i.blocks" "$work/reference.blocks"
    elif ! cmp -s "$work/reference.blocks" "$work/$name.source$i.blocks"; then
      fail "$name: source $i ($source) marshalled other blocks than the first source:"
      diff "$work/reference.blocks" "$work/$name.source$i.blocks" >&2 || true
    fi
  done

  local symtab_status=0
  proc_stop symtab 30 && proc_has_line symtab "stopped by" ||
    symtab_status=1
  ((proc_status[symtab] == 0)) || symtab_status=${proc_status[symtab]}
  tr -d '\r' <"$out" | grep -v '\] block ' | tail -n +2 || true
  ((symtab_status == 0)) || fail "$name: the symbol table exited with $symtab_status"
  for f in "$leftover" "$leftover.lock"; do
    [[ ! -e $f ]] || fail "$name: the symbol table left $f behind"
  done

  local registrations accepted refused
  registrations=$(grep -c "registration from" "$out" || true)
  accepted=$(grep -c "add-data from" "$out" || true)
  refused=$(grep -c "refused add-data of unknown SS_ID 200" "$out" || true)
  if ((registrations != 2 * sources || accepted != 2 * sources ||
    refused != sources)); then
    fail "$name: the symbol table saw $registrations registrations, $accepted add-data accepted and $refused refused, not $((2 * sources)), $((2 * sources)) and $sources"
  fi
  # What the symbol table received is what the sources marshalled, in the
  # order they sent it.
  blocks_of "$out" >"$work/$name.symtab.blocks"
  local i_
  for ((i_ = 1; i_ <= sources; ++i_)); do
    cat "$work/$name.source$i_.blocks"
  done >"$work/$name.sent.blocks"
  if ! cmp -s "$work/$name.sent.blocks" "$work/$name.symtab.blocks"; then
    fail "$name: the symbol table received other blocks than the sources marshalled:"
    diff "$work/$name.sent.blocks" "$work/$name.symtab.blocks" >&2 || true
  else
    echo "--- $name: $(wc -l <"$work/$name.symtab.blocks") blocks received as marshalled"
  fi
}

if ((native)); then
  run_case linux-native linux linux
  run_case win32-native win32 win32
else
  run_case linux-hosts linux win32 linux
  run_case win32-hosts win32 linux win32
fi

"${wine_env[@]}" stop "$prefix"
if ! "${wine_env[@]}" leftovers "$prefix" >&2; then
  fail "wine processes were left running"
fi
if ((failures != 0)); then
  echo "interop.sh: $failures checks failed" >&2
  exit 1
fi
echo "--- interop: every check held"
