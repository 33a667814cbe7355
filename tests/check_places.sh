#!/bin/sh
# Usage: check_places.sh SOURCE_DIR BUILD_DIR: a build folder named relative to here gives the
# places that its full path gives, and nothing is made for it below /, as a package build names
# its folder.
set -eu
name=cpu-monitor-relative-build
link=$(mktemp -d)/$name
ln -s "$2" "$link"
want=$(sh "$1/tests/skip-places.sh" "$2")
got=$(cd "$(dirname "$link")" && sh "$1/tests/skip-places.sh" "$name") || got="(failed)"
rm -rf -- "$(dirname "$link")"
if [ -e "/$name" ]; then
  rmdir "/$name"
  echo "skip-places.sh made /$name for the build folder $name" >&2
  exit 1
fi
[ "$got" = "$want" ] ||
  { printf 'places of %s: %s\nof %s: %s\n' "$name" "$got" "$2" "$want" >&2 && exit 1; }
