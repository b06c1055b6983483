# Sourced by the scripts and tests that run programs of the exchange in the
# background (a symbol table or another host, a monitor, a source that
# lingers): starts each with its output in a file, waits for a line of it,
# stops it as Ctrl-C would, and kills whatever still runs however the
# script ends. Every wait is bounded.
#
#   proc_start NAME OUT CMD...     runs CMD in the background with standard
#                                  input from /dev/null, standard output
#                                  to OUT and standard error to the
#                                  script's own (or to the file that
#                                  PROC_STDERR names); its pid is
#                                  proc_pid[NAME]
#   proc_wait_for NAME PATTERN SECONDS
#                                  waits up to SECONDS for a line of NAME's
#                                  output that matches PATTERN (grep's
#                                  basic expressions; a Windows program's
#                                  CR is ignored); when none comes, or NAME
#                                  ends without one, says so, shows the
#                                  output and returns 1
#   proc_stop NAME [SECONDS] [SIGNAL]
#                                  sends SIGNAL (INT) and waits up to
#                                  SECONDS (30) for NAME to end, then kills
#                                  it; proc_status[NAME] is its exit status
#                                  (137 when it had to be killed); returns 1
#                                  when it had to be killed
#   proc_reap NAME                 waits for NAME to end by itself; its exit
#                                  status in proc_status[NAME]
#   proc_cleanup                   kills every started program still
#                                  running; the scripts call it from their
#                                  EXIT trap
declare -gA proc_pid=() proc_out=() proc_status=()

proc_start() {
  local name=$1 out=$2
  shift 2
  if [[ -n ${PROC_STDERR:-} ]]; then
    "$@" >"$out" 2>"$PROC_STDERR" </dev/null &
  else
    "$@" >"$out" </dev/null &
  fi
  proc_pid[$name]=$!
  proc_out[$name]=$out
}

proc_running() { kill -0 "${proc_pid[$1]}" 2>/dev/null; }

proc_has_line() { tr -d '\r' 2>/dev/null <"${proc_out[$1]}" | grep -q -- "$2"; }

proc_wait_for() {
  local name=$1 pattern=$2 tries=$(($3 * 10))
  until proc_has_line "$name" "$pattern"; do
    if ((tries-- == 0)) || ! proc_running "$name"; then
      # A program that printed the line and ended meanwhile has printed it.
      proc_has_line "$name" "$pattern" && return 0
      echo "$(basename "$0"): $name did not print \"$pattern\"" >&2
      tr -d '\r' 2>/dev/null <"${proc_out[$name]}" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

proc_reap() {
  local status=0
  wait "${proc_pid[$1]}" 2>/dev/null || status=$?
  proc_status[$1]=$status
  unset "proc_pid[$1]"
}

proc_stop() {
  local name=$1 tries=$((${2:-30} * 10)) killed=0
  [[ -n ${proc_pid[$name]:-} ]] || return 0
  kill -"${3:-INT}" "${proc_pid[$name]}" 2>/dev/null || true
  while proc_running "$name" && ((tries-- > 0)); do sleep 0.1; done
  if proc_running "$name"; then
    kill -KILL "${proc_pid[$name]}" 2>/dev/null || true
    killed=1
  fi
  proc_reap "$name"
  return $killed
}

proc_cleanup() {
  local name
  for name in "${!proc_pid[@]}"; do
    kill -KILL "${proc_pid[$name]}" 2>/dev/null || true
    wait "${proc_pid[$name]}" 2>/dev/null || true
  done
  proc_pid=()
}
