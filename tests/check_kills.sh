#!/bin/sh
# Kills each test binary of a build with SIGKILL at random moments of its
# run, started as CTest starts it, and fails if a kill left anything behind:
# a process, a mount, or an entry in /tmp, /var/tmp, /dev/shm or the
# folder that CTest gives the binaries as TMPDIR. Every second kill takes
# the launcher's whole process group instead, as CTest's timeout does.
# Usage: check_kills.sh BUILD_DIR [KILLS [GTEST_FILTER]]
# KILLS is per binary, 20 by default. More in doc/developing.md, "The
# tests' sandbox".
set -eu

usage() {
  echo "usage: check_kills.sh BUILD_DIR [KILLS [GTEST_FILTER]]" >&2
  exit 2
}
inside=
if [ "${1-}" = --inside ]; then
  inside=yes
  shift
fi
[ $# -ge 1 ] && [ $# -le 3 ] || usage
build=$(cd "$1" && pwd)
kills=${2:-20}
filter=${3:-*}
case $kills in
  '' | *[!0-9]*) usage ;;
esac
[ "$kills" -gt 0 ] || usage
# CMake writes, for each binary, the command that CTest starts it with.
set -- "$build"/tests/*_test.command
[ -e "$1" ] || {
  echo "check_kills.sh: $build/tests holds no test binary: build the tests first" >&2
  exit 2
}

# The whole check runs in a PID namespace of its own, so that any process
# a kill leaves is found there, whatever its session, and none outlives the
# check, however that ends; and in a mount namespace of its own, private,
# with a /tmp, a /var/tmp and a /dev/shm of its own, which the runs take for
# the machine's, so that what other programs write or mount meanwhile does
# not count. The folders of the build and its source are bound again where
# they lie below them.
if [ -z "$inside" ]; then
  script=$(cd "$(dirname "$0")" && pwd)/${0##*/}
  source=$(sed -n 3p "$1")
  set -- -- sh "$script" --inside "$build" "$kills" "$filter"
  for dir in "$build" "$source"; do
    case $dir/ in
      /tmp/* | /var/tmp/*) set -- --bind "$dir" "$dir" "$@" ;;
    esac
  done
  user=
  [ "$(id -u)" -eq 0 ] || user=--map-current-user
  exec unshare $user --pid --fork --kill-child --mount-proc -- \
    bwrap --dev-bind / / --perms 1777 --tmpfs /tmp --perms 1777 --tmpfs /var/tmp \
    --perms 1777 --tmpfs /dev/shm --die-with-parent "$@"
fi

# The check's own files go with its /tmp.
work=/tmp/.check-kills
mkdir "$work"
# As CTest gives it, for where scratch-box.sh can make no namespace.
export TMPDIR="$build/tests"
# CTest's own limit for a run: a run that a kill leaves hanging fails.
limit=120

snapshot() {
  ls -A /tmp /var/tmp /dev/shm "$TMPDIR"
  cat /proc/self/mountinfo
}

# The processes of the namespace but its first, this shell and what this
# shell is running to look; a zombie is left to the first, which reaps it.
others() {
  ps -e -o pid=,ppid=,stat=,args= | awk -v me="$$" '
    { pid[NR] = $1; parent[$1] = $2; stat[$1] = $3; line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        p = pid[i]
        if (p == 1 || p == me || stat[p] ~ /^Z/) continue
        for (q = p; q > 1 && parent[q] != me; q = parent[q]) {}
        if (q <= 1) print line[i]
      }
    }'
}

# Runs the command in a session of its own, in the background, under the
# limit; started says when, in microseconds.
launch() {
  started=$(($(date +%s%N) / 1000))
  setsid timeout -s KILL "$limit" "$@" >"$work/out" 2>&1 &
  session=$!
}

# Fails the check when the last run outlived the limit or left anything.
judge() {
  if [ $(($(date +%s%N) / 1000 - started)) -ge $((limit * 1000000)) ]; then
    failures=$((failures + 1))
    echo "check_kills.sh: $1 ran past $limit s" >&2
  fi
  # A kill of the launcher's process group leaves what it started in other
  # namespaces to die as the kernel gets to it, after the launcher's end:
  # what is still there after ten seconds is left behind.
  tries=0
  while left=$(others) && [ -n "$left" ] && [ $tries -lt 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  snapshot >"$work/after"
  if [ -n "$left" ] || ! cmp -s "$work/before" "$work/after"; then
    failures=$((failures + 1))
    echo "check_kills.sh: $1 left:" >&2
    [ -z "$left" ] || echo "$left" >&2
    diff "$work/before" "$work/after" >&2 || true
    # What is left would be met again by the next kill.
    for pid in $(echo "$left" | awk '{ print $1 }'); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    snapshot >"$work/before"
  fi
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
    launch "$@" --gtest_repeat="$repeat"
    status=0
    wait "$session" 2>/dev/null || status=$?
    length=$(($(date +%s%N) / 1000 - started))
    judge "the run of $name that measures its length"
    [ "$status" -eq 0 ] || {
      echo "check_kills.sh: $name fails before any kill:" >&2
      cat "$work/out" >&2
      exit 1
    }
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
    launch "$@"
    sleep "$((moment / 1000000)).$(printf %06d $((moment % 1000000)))"
    # The binary's own process is the oldest of the session with its name
    # (its forks bear it until they run bwrap). A kill due before the binary
    # has started waits for it.
    while ! pid=$(pgrep -o -s "$session" -x "$expected_comm") && kill -0 "$session" 2>/dev/null; do :; done
    if [ -z "$pid" ]; then
      what="no process of $name"
    elif [ $((count % 2)) -eq 0 ]; then
      what="the process group of $name's launcher"
      kill -s KILL -- "-$session" 2>/dev/null && landed=$((landed + 1))
    else
      what=$name
      kill -s KILL "$pid" 2>/dev/null && landed=$((landed + 1))
    fi
    wait "$session" 2>/dev/null || true
    judge "a kill of $what $moment µs into its run"
  done
  echo "check_kills.sh: $name: $landed of $kills kills landed before it ended"
  [ "$landed" -gt 0 ] || {
    failures=$((failures + 1))
    echo "check_kills.sh: no kill of $name landed, which shows nothing" >&2
  }
  made=$((made + landed))
done
echo "check_kills.sh: $made kills landed, $failures failures"
[ "$made" -gt 0 ] && [ "$failures" -eq 0 ]
