#!/bin/sh
# `make install` lays out exactly the program and its manual page, with an install's modes;
# `make uninstall`, from its own list, not the build, removes them.
set -eu
source_dir=$1 build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
files() { (cd "$stage" && find . ! -type d -printf '%p %m\n' | sort | tr '\n' ' '); }
# The component named keeps the manifest of the user's own `make install`.
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local --component Unspecified >/dev/null
expected='./usr/local/bin/cpu-monitor 755 ./usr/local/share/man/man1/cpu-monitor.1 644 '
[ "$(files)" = "$expected" ] || { echo "installed [$(files)], expected [$expected]" >&2; exit 1; }
# The uninstall needs nothing of the make that runs this test.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  make -s -C "$source_dir" uninstall DESTDIR="$stage" PREFIX=/usr/local
[ -z "$(files)" ] || { echo "make uninstall left [$(files)]" >&2; exit 1; }
echo "make install laid out, and make uninstall removed: $expected"
