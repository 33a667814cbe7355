#!/bin/sh
# Says, one line each, which tests in ctest's JUnit report did not run
# (skipped, disabled, or not run at all), and why, as the test said it.
# With --gate it also fails, naming them, unless tests/skips-allowed.txt lets
# a case skip in a place that SKIP_WHERE names; and on a report with no test
# in it. Without --gate a missing report says nothing: the run that failed
# to write it has said why.
# Usage: [SKIP_WHERE="WORD..."] check_skips.sh [--gate] JUNIT.xml
set -eu
gate=false
if [ "${1-}" = --gate ]; then
  gate=true
  shift
fi
[ $# -eq 1 ] || { echo 'usage: [SKIP_WHERE="WORD..."] check_skips.sh [--gate] JUNIT.xml' >&2; exit 2; }
report=$1
[ "$gate" = true ] || [ -e "$report" ] || exit 0

# A query that finds nothing is xmllint's status 10; any other failure, as
# of a report that is missing or not XML, stops the script.
query() {
  xmllint --xpath "$1" "$report" || [ $? -eq 10 ]
}
cases=$(query 'count(//testcase)')
names=$(query '//testcase[@status!="run" and @status!="fail"]/@name' 2>/dev/null |
  sed 's/^ *name="\(.*\)"$/\1/')
for name in $names; do
  case=//testcase[@name=\'$name\']
  # A GoogleTest skip gives its reason on the lines after "FILE:LINE:
  # Skipped"; a script's whole output is its reason.
  why=$(query "string($case/system-out)" | awk '
    /: Skipped$/ { gtest = 1; said = ""; next }
    gtest && (/^$/ || /^\[  SKIPPED \]/ || /^Google Test trace:/) { exit }
    NF { said = said (said == "" ? "" : " ") $0 }
    END { print said }')
  [ -n "$why" ] || why=$(query "string($case/skipped/@message)")
  status=$(query "string($case/@status)")
  case $status in
    notrun) echo "skipped $name: $why" ;;
    *) echo "$status $name: $why" ;;
  esac
done
[ "$gate" = true ] || exit 0

[ "$cases" -gt 0 ] || { echo "$report lists no test" >&2; exit 1; }
allowed=$(dirname "$0")/skips-allowed.txt
# shellcheck disable=SC2086 # the words, one space apart
where=$(echo ${SKIP_WHERE-})
for word in ${SKIP_WHERE-}; do
  grep -q "^$word " "$allowed" || { echo "SKIP_WHERE names $word, which $allowed does not" >&2; exit 1; }
done
# The cases that may skip here, as one regular expression; grep's status 2
# is its own failure, such as a regular expression it cannot read.
regex=$(awk -v where=" ${SKIP_WHERE-} " '!/^#/ && NF && index(where, " " $1 " ") { printf "%s(%s)", sep, $2; sep = "|" }' "$allowed")
unexpected=$(printf '%s\n' $names | grep -Evx -e "${regex:-^$}" || [ $? -eq 1 ])
if [ -n "$unexpected" ]; then
  echo "these tests did not run, and should have where SKIP_WHERE says this run is (${where:-nowhere named}; tests/skips-allowed.txt lists where each may skip):" >&2
  printf '  %s\n' $unexpected >&2
  exit 1
fi
count=$(printf '%s\n' $names | grep -c . || true)
echo "every test ran${names:+ but $count, which tests/skips-allowed.txt lets skip here ($where)}"
