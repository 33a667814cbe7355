#!/bin/sh
# Says, one line each, which tests in ctest's JUnit report did not run
# (skipped, disabled, or not run at all), and why, as the test said it.
# With --gate it also fails, naming them, unless SKIPS_ALLOWED, an extended
# regular expression, matches the whole of a name; it fails too on a report
# with no test in it, and on a SKIPS_ALLOWED that grep cannot read, with
# grep's own message. Without --gate a missing report says nothing: the run
# that failed to write it has said why.
# Usage: [SKIPS_ALLOWED=REGEX] check_skips.sh [--gate] JUNIT.xml
set -eu
gate=false
if [ "${1-}" = --gate ]; then
  gate=true
  shift
fi
report=$1
allowed=${SKIPS_ALLOWED-}

if [ "$gate" = true ] && [ -n "$allowed" ]; then
  # Status 2 is grep's own failure, with its message on standard error.
  status=0
  grep -Ex -e "$allowed" </dev/null >/dev/null || status=$?
  if [ "$status" -gt 1 ]; then
    echo "SKIPS_ALLOWED='$allowed' is not an extended regular expression that grep can read" >&2
    exit 1
  fi
fi
if [ "$gate" = false ] && [ ! -e "$report" ]; then
  exit 0
fi

# ctest writes each <testcase> element's start on a line of its own, its
# name first and its status last among the attributes: "run", "fail",
# "notrun" or "disabled"; then a <skipped message=.../> line where it
# skipped one; then the test's output between <system-out> and
# </system-out>. A GoogleTest skip gives its reason on the lines after
# "FILE:LINE: Skipped"; any other test's whole output is its reason.
# Prints the count of cases, then "NAME<tab>STATUS<tab>REASON" for each that
# did not run.
listed=$(awk '
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "'"'"'", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  function reason(    lines, n, i, said, gtest) {
    n = split(output, lines, "\n")
    said = ""
    for (i = 1; i <= n; i++) {
      if (lines[i] ~ /: Skipped$/) { gtest = i; break }
    }
    for (i = gtest ? gtest + 1 : 1; i <= n; i++) {
      if (gtest && (lines[i] == "" || lines[i] ~ /^\[  SKIPPED \]/ || lines[i] ~ /^Google Test trace:/)) break
      if (lines[i] ~ /^[[:space:]]*$/) continue
      said = said (said == "" ? "" : " ") lines[i]
    }
    if (said == "") said = message
    if (said == "") said = status
    return unescape(said)
  }
  /^[[:space:]]*<testcase name="/ {
    cases++
    name = $0; sub(/^[[:space:]]*<testcase name="/, "", name); sub(/".*/, "", name)
    status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
    message = ""; output = ""; in_output = 0
  }
  /^[[:space:]]*<skipped message="/ {
    message = $0; sub(/^[[:space:]]*<skipped message="/, "", message); sub(/"\/>.*/, "", message)
  }
  /<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
  in_output {
    line = $0
    end = index(line, "</system-out>")
    if (end) { line = substr(line, 1, end - 1); in_output = 0 }
    output = output line "\n"
    next
  }
  /<\/testcase>/ && status != "run" && status != "fail" {
    not_run[++skipped] = unescape(name) "\t" status "\t" reason()
  }
  END {
    print cases + 0
    for (i = 1; i <= skipped; i++) print not_run[i]
  }
' "$report")
cases=$(printf '%s\n' "$listed" | head -n 1)
not_run=$(printf '%s\n' "$listed" | tail -n +2)

# Tab-separated: NAME STATUS REASON.
tab=$(printf '\t')
if [ -n "$not_run" ]; then
  printf '%s\n' "$not_run" | while IFS="$tab" read -r name status why; do
    case $status in
      notrun) echo "skipped $name: $why" ;;
      *) echo "$status $name: $why" ;;
    esac
  done
fi
[ "$gate" = true ] || exit 0

if [ "$cases" -eq 0 ]; then
  echo "$report lists no test" >&2
  exit 1
fi
names=$(printf '%s\n' "$not_run" | cut -f 1)
unexpected=$names
if [ -n "$allowed" ] && [ -n "$names" ]; then
  unexpected=$(printf '%s\n' "$names" | grep -Evx -e "$allowed") || [ $? -eq 1 ]
fi
if [ -n "$unexpected" ]; then
  echo "these tests did not run, and should have:" >&2
  printf '%s\n' "$unexpected" | sed 's/^/  /' >&2
  exit 1
fi
count=$(printf '%s' "$names" | grep -c . || true)
if [ "$count" -gt 0 ]; then
  echo "every test ran but $count, which SKIPS_ALLOWED lets skip"
else
  echo "every test ran"
fi
