# Sourced by job.sh and interop.sh. wait_for_symtab FILE PATTERN SECONDS
# PID waits up to SECONDS for PATTERN in FILE, the output of the symbol
# table PID, while the table runs; when it does not come, says so, shows
# FILE and returns 1.
wait_for_symtab() {
  local tries=$(($3 * 10))
  until grep -q "$2" "$1"; do
    # A table that printed the line and ended meanwhile has printed it.
    if ((tries-- == 0)) || ! kill -0 "$4" 2>/dev/null; then
      grep -q "$2" "$1" && return 0
      echo "$(basename "$0"): the symbol table did not print \"$2\"" >&2
      cat "$1" >&2
      return 1
    fi
    sleep 0.1
  done
}
