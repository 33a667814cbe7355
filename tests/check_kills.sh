#!/bin/sh
# Kills each test binary of a build with SIGKILL at random moments of its
# run, started as CTest starts it, and fails if a kill left anything behind:
# a process of its session, a mount, or an entry in /tmp or /var/tmp.
# Usage: check_kills.sh BUILD_DIR [KILLS [GTEST_FILTER]]
# KILLS is per binary, 20 by default. More in doc/developing.md, "The
# tests' sandbox".
set -eu

[ $# -ge 1 ] && [ $# -le 3 ] || {
  echo "usage: check_kills.sh BUILD_DIR [KILLS [GTEST_FILTER]]" >&2
  exit 2
}
build=$(cd "$1" && pwd)
kills=${2:-20}
filter=${3:-*}
case $kills in
  '' | *[!0-9]* | 0)
    echo "check_kills.sh: KILLS is a number of kills, not $kills" >&2
    exit 2
    ;;
esac
# CMake writes, for each binary, the command that CTest starts it with.
set -- "$build"/tests/*_test.command
[ -e "$1" ] || {
  echo "check_kills.sh: $build/tests holds no test binary: build the tests first" >&2
  exit 2
}
# It watches a /tmp and a /var/tmp of its own, a tmpfs each, which the runs
# take for the machine's, so that what other programs write to the
# machine's meanwhile is not counted. The folders of the build and of its
# source are bound again where they lie below them.
if [ -z "${CHECK_KILLS_OWN_TMP-}" ]; then
  source=$(sed -n 3p "$1")
  set -- -- sh "$source/tests/check_kills.sh" "$build" "$kills" "$filter"
  for dir in "$build" "$source"; do
    case $dir/ in
      /tmp/* | /var/tmp/*) set -- --bind "$dir" "$dir" "$@" ;;
    esac
  done
  exec bwrap --dev-bind / / --perms 1777 --tmpfs /tmp --perms 1777 --tmpfs /var/tmp \
    --setenv CHECK_KILLS_OWN_TMP 1 --die-with-parent "$@"
fi
# Its own files are kept out of the folders that it watches.
work=$(mktemp -d -p "$build")
# As CTest gives it, for where scratch-box.sh can make no namespace.
export TMPDIR="$build/tests"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM

snapshot() {
  ls -A /tmp /var/tmp
  cat /proc/self/mountinfo
}

failures=0
made=0
snapshot >"$work/before"
for command in "$build"/tests/*_test.command; do
  name=${command##*/}
  name=${name%.command}
  set --
  while IFS= read -r word; do
    set -- "$@" "$word"
  done <"$command"
  # What the kernel names the binary's process: the name of the file that
  # scratch-box.sh runs (the binary, or its emulator), cut at 15 characters.
  expected_comm=$(sed -n '/^--$/{n;p;q;}' "$command")
  expected_comm=$(printf %.15s "${expected_comm##*/}")
  set -- "$@" --gtest_filter="$filter"
  # A run of a few milliseconds is repeated, to at least a third of a
  # second, so that a kill at a random moment meets the cases at work.
  repeat=1
  while :; do
    started=$(date +%s%N)
    "$@" --gtest_repeat="$repeat" >"$work/out" 2>&1 || {
      echo "check_kills.sh: $name fails before any kill:" >&2
      cat "$work/out" >&2
      exit 1
    }
    length=$((($(date +%s%N) - started) / 1000))
    grep -q '^\[  PASSED  \] [1-9]' "$work/out" || break
    [ "$length" -lt 300000 ] || break
    repeat=$((repeat * 300000 / length + 1))
  done
  grep -q '^\[  PASSED  \] [1-9]' "$work/out" || {
    echo "check_kills.sh: $name: no case matches $filter"
    continue
  }
  # Where no namespace can be made, the cases that run the monitor skip,
  # and a kill shows nothing.
  if grep -q 'can make no namespace here' "$work/out"; then
    echo "check_kills.sh: $name runs no monitor: bwrap can make no namespace here" >&2
    exit 1
  fi
  set -- "$@" --gtest_repeat="$repeat"
  count=0 landed=0
  while [ $count -lt "$kills" ]; do
    count=$((count + 1))
    moment=$(($(od -An -N4 -tu4 /dev/urandom) % length))
    setsid "$@" >"$work/out" 2>&1 &
    session=$!
    sleep "$((moment / 1000000)).$(printf %06d $((moment % 1000000)))"
    # The binary's own process is the oldest of the session with its name
    # (its forks bear it until they run bwrap). A kill due before the binary
    # has started waits for it.
    while ! pid=$(pgrep -o -s "$session" -x "$expected_comm") && kill -0 "$session" 2>/dev/null; do :; done
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && landed=$((landed + 1))
    wait "$session" || true
    # A zombie is left to whoever reaps it: the machine's first process.
    left=$(ps -e -o sid=,pid=,stat=,args= | awk -v s="$session" '$1 == s && $3 !~ /^Z/')
    snapshot >"$work/after"
    if [ -n "$left" ] || ! cmp -s "$work/before" "$work/after"; then
      failures=$((failures + 1))
      echo "check_kills.sh: a kill of $name $moment µs into its run left:" >&2
      [ -z "$left" ] || echo "$left" >&2
      diff "$work/before" "$work/after" >&2 || true
      # What is left would be met again by the next kill.
      pkill -KILL -s "$session" || true
      snapshot >"$work/before"
    fi
  done
  echo "check_kills.sh: $name: $landed of $kills kills landed before it ended"
  made=$((made + landed))
done
echo "check_kills.sh: $made kills landed, $failures left something behind"
if [ "$made" -eq 0 ]; then
  echo "check_kills.sh: no kill landed, which shows nothing" >&2
  exit 1
fi
[ "$failures" -eq 0 ]
