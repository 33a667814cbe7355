#!/bin/sh
# Stages `make install`'s layout for a build folder and checks that it holds
# exactly the program and its manual page, with the modes an install gives;
# then that `make uninstall`, which works from its own list and not from
# the build, removes every file of it.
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
# The modes themselves: on a /tmp mounted noexec, nothing there is
# executable, whatever its mode.
modes=$(cd "$stage/usr/local" && stat -c '%a' bin/cpu-monitor share/man/man1/cpu-monitor.1 | tr '\n' ' ')
if [ "$modes" != '755 644 ' ]; then
  echo "installed with modes [$modes], expected [755 644 ]" >&2
  exit 1
fi
echo "installed: $found"
# The make that runs this test hands its job server and options down; the
# uninstall needs neither.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$source_dir" uninstall DESTDIR="$stage" PREFIX=/usr/local
left=$(cd "$stage" && find . ! -type d | sort | tr '\n' ' ')
if [ -n "$left" ]; then
  echo "make uninstall left [$left]" >&2
  exit 1
fi
echo "make uninstall removed them"
