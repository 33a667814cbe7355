#!/usr/bin/env bash
# Usage: quiet.sh LOG CMD...: CMD's output in LOG; shown, the lines that tell how it goes, a line at
# least every 20 s, and where it fails, the log's end. V=1 shows everything.
set -uo pipefail
log=$1
[[ ${V:-} != 1 ]] || exec "${@:2}"
# Shown: the stages (sbuild's too), warnings and errors (ours, mmdebstrap's, apt's, sbuild's) and
# apt's download size; CTest's summary and failed tests; the skip gate's reasons and the cases it
# names; a run's lines.
stages='^=== |^(build-deb|debian-root|check-packages|native): |^I: |^(W|E): |Need to get '
stages+='|^\| [A-Z][A-Za-z ]*[a-z] +\|$'
ctest='tests passed|tests failed|^Total Test time|^The following tests FAILED|'
failed='Failed|Timeout|SEGFAULT|Not Run|Exception|Subprocess|ILLEGAL|BUS'
ctest+="^[[:space:]]+[0-9]+ - .* \\(($failed)"
skips='^(skipped|disabled) |^every test ran|^these tests did not run'
skips+='|^  [A-Z][A-Za-z0-9]*\.[A-Z][A-Za-z0-9]*$'
run='^(CPU temperature|CPU frequency): |^value one received: |^Error (opening|reading) file$'
shown="$stages|$ctest|$skips|$run"
mkdir -p "$(dirname "$log")"
"${@:2}" </dev/null 2>&1 | tee "$log" | {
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
    if [[ $line =~ $shown && ! $line =~ ^I:\ (running|NOTICE|No\ tarballs) ]]; then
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
