#!/bin/sh
# Fails, naming them, when a test in ctest's JUnit report did not run
# (skipped, disabled, or not run at all), unless SKIPS_ALLOWED, an extended
# regular expression, matches the whole of its name; fails too on a report
# with no test in it.
# Usage: SKIPS_ALLOWED=REGEX check_skips.sh JUNIT.xml
set -eu
report=$1
allowed=${SKIPS_ALLOWED-}

# ctest writes one <testcase> element a line, its name first and its status
# last among the attributes: "run", "fail", "notrun" or "disabled".
cases=$(sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* status="\([^"]*\)".*/\1 \2/p' "$report")
if [ -z "$cases" ]; then
  echo "$report lists no test" >&2
  exit 1
fi
not_run=$(printf '%s\n' "$cases" | awk '$2 != "run" && $2 != "fail" {print $1}')
if [ -n "$allowed" ] && [ -n "$not_run" ]; then
  not_run=$(printf '%s\n' "$not_run" | grep -Evx -e "$allowed" || true)
fi
if [ -n "$not_run" ]; then
  echo "these tests did not run, and should have:" >&2
  printf '  %s\n' $not_run >&2
  exit 1
fi
echo "every test ran$(printf '%s\n' "$cases" | awk '$2 != "run" && $2 != "fail" {n++} END {if (n) printf ", but %d allowed to skip", n}')"
