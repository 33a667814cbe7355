#!/usr/bin/env bash
# Runs a long command of the package builds with its whole output in LOG,
# and shows only what tells how it goes: its own stage lines, what a root
# fetches and how much, CTest's summary, the skips, and at least one line
# every 20 s, so that no step looks hung. Where the command fails, the
# log's path and its last lines. V=1 shows everything and keeps no log.
# Usage: quiet.sh LOG COMMAND [ARGUMENT...]
set -uo pipefail
log=$1
shift
[[ ${V:-} != 1 ]] || exec "$@"
shown='^(build-deb|debian-root|check-packages): |^I: |^(W|E): |Need to get |tests passed|tests failed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - .* \(|^(skipped|disabled) |^every test ran|did not run|^  [A-Z][A-Za-z0-9]*\.[A-Z][A-Za-z0-9]*$'
mkdir -p "$(dirname "$log")"
# Where 20 s pass without a line shown, the last line that the command
# printed is, with the time so far.
"$@" </dev/null 2>&1 | tee "$log" | {
  last=$SECONDS recent=
  while :; do
    wait=$((last + 20 - SECONDS))
    if IFS= read -r -t $((wait > 0 ? wait : 1)) line; then
      recent=$line
    elif (($? > 128)); then
      line="(at $SECONDS s) $recent"
    else
      break
    fi
    if [[ $line =~ $shown ]]; then
      printf '%s\n' "$line"
    elif ((SECONDS - last >= 20)); then
      printf '  … %.100s\n' "$line"
    else
      continue
    fi
    last=$SECONDS
  done
}
status=${PIPESTATUS[0]}
if ((status != 0)); then
  echo "failed with status $status; the whole output is in $log, which ends:" >&2
  tail -n 25 "$log" >&2
fi
exit "$status"
