#!/bin/sh
# A SIGKILL to the tests' box's outer process ends all it started: a process left in the box holds
# this check's pipe open, so the pipe ends only if none survived; else CTest's timeout fails it.
# Usage: check_kills.sh SOURCE_DIR BUILD_DIR
set -eu
sh "$1/tests/run-staged.sh" --probe || exit
# The outer shell says its PID, which the box's processes keep as they exec one another; in the
# background, so that no shell reports its kill.
{ sh -c 'echo $$ && exec "$@"' sh sh "$1/tests/scratch-box.sh" "$1" "$2" -- \
  sh -c 'sleep 1000 & echo ready; wait' & wait; } | {
  read -r launcher && read -r ready && [ "$ready" = ready ] || {
    echo "check_kills.sh: the box did not start its command" >&2
    exit 1
  }
  kill -s KILL "$launcher"
  cat >/dev/null
}
echo "check_kills.sh: a SIGKILL to the box's launcher left no process of the box"
