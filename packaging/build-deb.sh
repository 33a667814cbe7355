#!/usr/bin/env bash
# Usage: build-deb.sh ARCH OUT: ARCH's packages into OUT by Debian's tools, from a copy of the
# sources, with the suite and its skip gate (debian/rules) unless DEB_BUILD_OPTIONS has nocheck.
# JOBS: jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 out=$2
command -v dpkg-buildpackage >/dev/null ||
  { echo "build-deb: dpkg-buildpackage is missing: apt-get install dpkg-dev" >&2; exit 1; }
host_arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}"
# The caller's ccache, if its builds use one, serves a cross build (packaging/debian-root.sh),
# whose root's paths are fixed; here CCACHE_BASEDIR would change the compilers' command lines, and
# the bytes.
[[ ${CMAKE_CXX_COMPILER_LAUNCHER-} != ccache || $arch == "$host_arch" ]] ||
  mkdir -p "$(ccache -k cache_dir)"

# A build that fails leaves no package, which a later make would take for one newer than its
# sources.
mkdir -p "$out"
rm -rf -- "$out"/cpu-monitor*_"$arch".* "$out/work"
work=$out/work
# dpkg-buildflags maps no path with an unusual character (a space) out of the binaries.
plain='^[-+:.0-9a-zA-Z~/_]+$'
if [[ $arch == "$host_arch" && ! $(cd "$out" && pwd) =~ $plain ]]; then
  [[ ${TMPDIR:-/tmp} =~ $plain ]] || TMPDIR=/tmp
  work=$(mktemp -d -t deb-build.XXXXXX)
fi
trap 'rm -rf -- "$work"' EXIT
# No build folders, git metadata or cached roots (there when HOME is the checkout).
source=$work/cpu-monitor-$version
mkdir -p "$source"
tar -c --exclude='./build*' --exclude=./.git --exclude=./.cache --exclude='./obj-*' . |
  tar -x -C "$source"
echo "build-deb: building cpu-monitor $version for $arch"
if [[ $arch == "$host_arch" ]]; then
  (cd "$source" && unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER &&
    dpkg-buildpackage -b -us -uc)
else
  bash packaging/debian-root.sh run "cross:$arch" "$work" bash -euc \
    'in_root DEB_BUILD_OPTIONS="$0" \
      sh -euc "cd /build/$1 && dpkg-buildpackage -b -us -uc -a$2 -Pcross"' \
    "$DEB_BUILD_OPTIONS" "${source##*/}" "$arch"
fi
mv "$work"/cpu-monitor*_"$arch".* "$out/"
