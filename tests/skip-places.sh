#!/bin/sh
# Usage: skip-places.sh BUILD_DIR: the places of tests/skips-allowed.txt where a run of BUILD_DIR's
# tests is, here and as this user: what the build is (its skip-places file, from CMake), and what
# the tests' box finds, by bwrap's exit status, as the tests' runs find it.
set -eu
here=$(cd "$(dirname "$0")" && pwd) build=$1
[ -d "$build" ] || { echo "skip-places.sh: no build folder $build" >&2; exit 1; }
cat "$build/skip-places"
# The box says what it found in the variables that the tests read; a run without it makes none.
sh "$here/scratch-box.sh" "$here/.." "$build" -- sh -c '
  [ -z "$CPU_MONITOR_NO_NAMESPACE" ] || echo no-namespace
  [ "$(id -u)" = 0 ] && [ -z "$CPU_MONITOR_NO_SECOND_USER" ] || echo user
  valgrind --version >/dev/null 2>&1 || echo no-valgrind'
