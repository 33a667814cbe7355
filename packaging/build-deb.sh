#!/usr/bin/env bash
# Builds the Debian packages of one architecture with Debian's own tools,
# the suite included (DEB_BUILD_OPTIONS=nocheck leaves it out), from a copy
# of the sources, into the folder OUT: the package, its -dbgsym package,
# and the .changes and .buildinfo files; how, in doc/developing.md,
# "Packages".
# Usage: build-deb.sh ARCH OUT
# JOBS is how many jobs the build may run (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "build-deb: $*" >&2
  exit 1
}

(($# == 2)) || fail "usage: build-deb.sh ARCH OUT"
arch=$1 out=$2
command -v dpkg-architecture >/dev/null || fail "dpkg-buildpackage is missing: apt-get install dpkg-dev"
host_arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
options="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}"
# A package is built by its own tools alone: a compiler launcher that the
# caller's builds use (such as ccache) is not in the build roots.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

outputs=("cpu-monitor_${version}_$arch.deb" "cpu-monitor-dbgsym_${version}_$arch.deb"
  "cpu-monitor_${version}_$arch.changes" "cpu-monitor_${version}_$arch.buildinfo")
mkdir -p "$out"
(cd "$out" && rm -rf -- "${outputs[@]}" junit.xml work)
work=$out/work
# dpkg-buildflags maps the build folder out of the binaries, which makes
# them the same from any folder, only where that folder's path has no space
# or other unusual character; a checkout's path may have one. A cross build
# is not concerned: the build root names the sources by a path of its own.
plain='^[-+:.0-9a-zA-Z~/_]+$'
if [[ $arch == "$host_arch" && ! $(cd "$out" && pwd) =~ $plain ]]; then
  base=${TMPDIR:-/tmp}
  [[ $base =~ $plain ]] || base=/tmp
  work=$(mktemp -d "$base/deb-build.XXXXXX")
fi
trap 'rm -rf -- "$work"' EXIT
# Only the sources, in the folder that dpkg-buildpackage writes next to: no
# build folder, no git metadata, no cache of build roots (there when HOME is
# the checkout), nothing that an earlier build in place left in debian/.
source=$work/cpu-monitor-$version
mkdir -p "$source"
find . -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git ! -name .cache ! -name 'obj-*' -printf '%P\0' |
  tar -c --exclude=debian/cpu-monitor --exclude=debian/cpu-monitor-dbgsym --exclude=debian/.debhelper \
    --exclude=debian/files --exclude='debian/*.substvars' --exclude=debian/debhelper-build-stamp --null -T - |
  tar -x -C "$source"

echo "build-deb: building cpu-monitor $version for $arch"
if [[ $arch == "$host_arch" ]]; then
  command -v dh >/dev/null || fail "debhelper is missing: apt-get install debhelper"
  (cd "$source" && DEB_BUILD_OPTIONS=$options dpkg-buildpackage -b -us -uc)
else
  # The cross root runs the suite under qemu-user, as debian/rules says.
  bash packaging/debian-root.sh run cross "$work" bash -euc '
    cp -a "$1" "$ROOT/build/"
    in_root "$ROOT" sh -euc "cd /build/${1##*/} && DEB_BUILD_OPTIONS=\"$3\" dpkg-buildpackage -b -us -uc -a$2 -Pcross"
    cp "$ROOT"/build/cpu-monitor*_"$2".* "${1%/*}/"
    mkdir -p "$1/obj-cross" && cp "$ROOT/build/${1##*/}"/obj-*/junit.xml "$1/obj-cross/" 2>/dev/null || true' \
    sh "$source" "$arch" "$options"
fi
# Every case ran but those that cannot here: valgrind's under an emulator
# or without valgrind, a second user's without root, and where no namespace
# can be made (a package builder's plain chroot), every case that needs one.
# A build whose gate fails leaves no package, which a later make would take
# for one newer than its sources.
if [[ $options != *nocheck* ]]; then
  outputs+=(junit.xml)
  mv "$source"/obj-*/junit.xml "$work/"
  where=
  [[ $arch == "$host_arch" ]] || where+=" emulated"
  command -v valgrind >/dev/null || where+=" no-valgrind"
  ((EUID == 0)) || where+=" user"
  probe=0
  sh tests/run-staged.sh --probe >/dev/null || probe=$?
  ((probe != 77)) || where+=" no-namespace"
  SKIP_WHERE=$where sh tests/check_skips.sh --gate "$work/junit.xml"
fi
for file in "${outputs[@]}"; do
  [[ -f $work/$file ]] || fail "the build made no $file"
  mv "$work/$file" "$out/"
done
rm -rf -- "$work"
