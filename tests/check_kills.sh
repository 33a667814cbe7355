#!/bin/sh
# A SIGKILL to the tests' box, as CTest's timeout or a person gives it to a
# test binary or its launcher, ends everything that the binary started. In
# the box, a shell leaves a process behind that holds this check's pipe
# open and says "ready"; then the box's outer process is killed. The pipe
# reaches its end only when nothing that held it survived: else the read
# waits, and CTest's timeout fails the check. Where no namespace can be
# made, it skips, saying why.
# Usage: check_kills.sh SOURCE_DIR BUILD_DIR
set -eu
[ $# -eq 2 ] || { echo "usage: check_kills.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
sh "$1/tests/run-staged.sh" --probe || exit
# The outer shell says its PID, which the box's processes keep as they exec
# one another. It runs in the background, so that no shell reports its kill.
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
