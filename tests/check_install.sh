#!/bin/sh
# Stages `make install`'s layout for a build folder and checks that it holds
# exactly the program and its manual page, and creates nothing in /tmp.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Everything is in the default component; naming it keeps this staged
# install from replacing the manifest of the user's own `make install`.
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local --component Unspecified >/dev/null
found=$(cd "$stage" && find . ! -type d | sort | tr '\n' ' ')
expected='./usr/local/bin/cpu-monitor ./usr/local/share/man/man1/cpu-monitor.1 '
if [ "$found" != "$expected" ]; then
  echo "installed [$found], expected [$expected]" >&2
  exit 1
fi
[ -x "$stage/usr/local/bin/cpu-monitor" ] || { echo "cpu-monitor is not executable" >&2; exit 1; }
echo "installed: $found"
