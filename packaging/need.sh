#!/bin/sh
# Usage: need.sh WHO COMMAND...: fails before WHO starts when a COMMAND is missing, with a line for
# each that names the package of packaging/tools.txt that brings it.
set -eu
who=$1 tools=$(dirname "$0")/tools.txt status=0
shift
for command; do
  command -v "$command" >/dev/null && continue
  package=$(awk -v command="$command" '
    !/^#/ { for (i = 2; i <= NF; i++) if ($i == command) print $1 }' "$tools")
  echo "$who needs $command: apt-get install ${package:-the package that has it}" >&2
  status=1
done
exit $status
