# Sourced by the benchmark scripts: stopping the processes they started and
# ending with the run's own status, naming the step that failed.

# The step under way; a failed run names it.
step="starting"

# Stops a process this script started (none when the id is empty) and reaps
# it. Its exit status is that of a process killed on purpose and says
# nothing about the run, so it is dropped.
stop_child() {
  [ -n "${1:-}" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The end of an exit trap: a failed run says which step failed, and the
# script exits with the status the run had when the trap began.
finish() {  # script-name status
  [ "$2" = 0 ] || echo "$1: failed while $step (exit $2)" >&2
  exit "$2"
}
