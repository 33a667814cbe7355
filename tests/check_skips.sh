#!/bin/sh
# Says which tests of ctest's JUnit report did not run, and why, a reason once for all the cases it
# holds back; with --gate, fails on an empty report and on each skip that tests/skips-allowed.txt
# does not allow where SKIP_WHERE="WORD..." says the run is. The word `here` stands for the places
# that tests/skip-places.sh finds for the report's build folder, where the tests ran.
# shellcheck disable=SC2086 # the names and words, one space apart
set -eu
gate=false
[ "${1-}" != --gate ] || { gate=true; shift; }
report=$1
[ $gate = true ] || [ -e "$report" ] || exit 0 # the run has said why
# xmllint's status 10 is a query that finds nothing.
query() { xmllint --xpath "$1" "$report" || [ $? -eq 10 ]; }
cases=$(query 'count(//testcase)')
names=$(query '//testcase[@status!="run" and @status!="fail"]/@name' 2>/dev/null |
  sed 's/^ *name="\(.*\)"$/\1/')
for name in $names; do
  case=//testcase[@name=\'$name\']
  # A GoogleTest skip gives its reason after "FILE:LINE: Skipped"; a script's whole output is
  # its reason.
  why=$(query "string($case/system-out)" | awk '
    /: Skipped$/ { gtest = 1; said = ""; next }
    gtest && (/^$/ || /^\[  SKIPPED \]/ || /^Google Test trace:/) { exit }
    NF { said = said (said == "" ? "" : " ") $0 }
    END { print said }')
  [ -n "$why" ] || why=$(query "string($case/skipped/@message)")
  printf '%s\t%s\t%s\n' "$(query "string($case/@status)" | sed 's/^notrun$/skipped/')" \
    "$why" "$name"
done | awk -F '\t' '
  !(($1, $2) in count) { order[++reasons] = $1 FS $2 }
  { count[$1, $2]++; held[$1, $2] = held[$1, $2] " " $3 }
  END {
    for (i = 1; i <= reasons; i++) {
      split(order[i], key, FS)
      if (count[key[1], key[2]] == 1) print key[1] held[key[1], key[2]] ": " key[2]
      else print key[1] " " count[key[1], key[2]] " cases: " key[2] "\n " held[key[1], key[2]]
    }
  }'
[ $gate = true ] || exit 0
[ "$cases" -gt 0 ] || { echo "$report lists no test" >&2; exit 1; }
allowed=$(dirname "$0")/skips-allowed.txt
case " ${SKIP_WHERE-} " in
  *" here "*)
    SKIP_WHERE="${SKIP_WHERE-} $(sh "$(dirname "$0")/skip-places.sh" "$(dirname "$report")")" ;;
esac
SKIP_WHERE=$(printf '%s\n' ${SKIP_WHERE-} | grep -vx here | sort -u | paste -s -d ' ')
for word in ${SKIP_WHERE-}; do
  grep -q "^$word " "$allowed" ||
    { echo "SKIP_WHERE names $word, which $allowed does not" >&2; exit 1; }
done
regex=$(awk -v where=" ${SKIP_WHERE-} " '
  !/^#/ && NF && index(where, " " $1 " ") { printf "%s(%s)", sep, $2; sep = "|" }' "$allowed")
unexpected=$(printf '%s\n' $names | grep -Evx -e "${regex:-^$}" || [ $? -eq 1 ])
where=$(echo ${SKIP_WHERE-})
if [ -n "$unexpected" ]; then
  echo "these tests did not run, and should have where SKIP_WHERE says this run is" \
    "(${where:-nowhere named}; tests/skips-allowed.txt lists where each may skip):" >&2
  printf '  %s\n' $unexpected >&2
  exit 1
fi
skipped=$(echo $names | wc -w)
echo "every test ran${names:+ but $skipped, which tests/skips-allowed.txt lets skip here ($where)}"
