#!/bin/sh
# Says which tests of ctest's JUnit report did not run, and why; with --gate, fails on an empty report
# and on each skip that tests/skips-allowed.txt does not allow where SKIP_WHERE="WORD..." says it is.
# shellcheck disable=SC2086 # the names and words, one space apart
set -eu
gate=false
[ "${1-}" != --gate ] || { gate=true; shift; }
report=$1
[ $gate = true ] || [ -e "$report" ] || exit 0 # the run has said why
# xmllint's status 10 is a query that finds nothing.
query() { xmllint --xpath "$1" "$report" || [ $? -eq 10 ]; }
cases=$(query 'count(//testcase)')
names=$(query '//testcase[@status!="run" and @status!="fail"]/@name' 2>/dev/null | sed 's/^ *name="\(.*\)"$/\1/')
for name in $names; do
  case=//testcase[@name=\'$name\']
  # A GoogleTest skip gives its reason after "FILE:LINE: Skipped"; a script's whole output is its reason.
  why=$(query "string($case/system-out)" | awk '
    /: Skipped$/ { gtest = 1; said = ""; next }
    gtest && (/^$/ || /^\[  SKIPPED \]/ || /^Google Test trace:/) { exit }
    NF { said = said (said == "" ? "" : " ") $0 }
    END { print said }')
  [ -n "$why" ] || why=$(query "string($case/skipped/@message)")
  echo "$(query "string($case/@status)" | sed 's/^notrun$/skipped/') $name: $why"
done
[ $gate = true ] || exit 0
[ "$cases" -gt 0 ] || { echo "$report lists no test" >&2; exit 1; }
allowed=$(dirname "$0")/skips-allowed.txt
for word in ${SKIP_WHERE-}; do
  grep -q "^$word " "$allowed" || { echo "SKIP_WHERE names $word, which $allowed does not" >&2; exit 1; }
done
regex=$(awk -v where=" ${SKIP_WHERE-} " '!/^#/ && NF && index(where, " " $1 " ") { printf "%s(%s)", sep, $2; sep = "|" }' "$allowed")
unexpected=$(printf '%s\n' $names | grep -Evx -e "${regex:-^$}" || [ $? -eq 1 ])
where=$(echo ${SKIP_WHERE-})
if [ -n "$unexpected" ]; then
  echo "these tests did not run, and should have where SKIP_WHERE says this run is (${where:-nowhere named}; tests/skips-allowed.txt lists where each may skip):" >&2
  printf '  %s\n' $unexpected >&2
  exit 1
fi
echo "every test ran${names:+ but $(echo $names | wc -w), which tests/skips-allowed.txt lets skip here ($where)}"
