#!/usr/bin/env bash
# Usage: build-deb.sh ARCH OUT: ARCH's packages into OUT by Debian's tools, from a copy of the
# checkout, or for another ARCH from its source package, which goes into OUT too; with the suite
# and its skip gate (debian/rules) unless DEB_BUILD_OPTIONS has nocheck. JOBS: jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 out=$2
command -v dpkg-buildpackage >/dev/null ||
  { echo "build-deb: dpkg-buildpackage is missing: apt-get install dpkg-dev" >&2; exit 1; }
# make's state stays out of the build, whose .buildinfo would record it.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
host_arch=$(dpkg --print-architecture)
# sbuild's tools and the user's subordinate ids, before the build root is made.
[[ $arch == "$host_arch" ]] || { sh packaging/need.sh "build-deb" sbuild newuidmap ip &&
  sh packaging/subids.sh "build-deb" true; } || exit 1
version=$(dpkg-parsechangelog -S Version)
# Never empty, so that sbuild adds no nocheck to a cross build.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}"
# A build that fails leaves no package, which a later make would take for one newer than its
# sources.
mkdir -p "$out"
rm -rf -- "$out"/cpu-monitor*_"$arch".* "$out"/cpu-monitor_"$version".* "$out/work"
work=$(cd "$out" && pwd)/work
# dpkg-buildflags maps no path with an unusual character (a space) out of the binaries.
plain='^[-+:.0-9a-zA-Z~/_]+$'
if [[ ! $(cd "$out" && pwd) =~ $plain ]]; then
  [[ ${TMPDIR:-/tmp} =~ $plain ]] || TMPDIR=/tmp
  work=$(mktemp -d -t deb-build.XXXXXX)
fi
unpack=$work/unpack
trap 'rm -rf -- "$work" "$unpack"' EXIT
# No build folders, git metadata or cached roots (there when HOME is the checkout). The top level
# is listed, not read as a folder, which another build changes as it makes its folder there.
source=$work/cpu-monitor-$version
mkdir -p "$source"
shopt -s dotglob extglob
tar -c -- !(build*|.git|.cache|obj-*|.|..) | tar -x -C "$source"
(cd "$work" && dpkg-source -b "${source##*/}" >/dev/null)
if [[ $arch == "$host_arch" ]]; then
  echo "build-deb: building cpu-monitor $version for $arch"
  (cd "$source" && unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER &&
    dpkg-buildpackage -b -us -uc)
else
  # A cross build as Debian's builders make one, in the release's cross root (debian-root.sh), which
  # holds the build dependencies already: sbuild needs no package list, and changes nothing in it.
  # Its suite runs under qemu-user; the chroot gives it no namespace, so the end-to-end cases skip
  # there, as where Debian builds, and check-packages runs them on the package's binary.
  read -r codename number <<<"$(bash packaging/debian-root.sh release)"
  echo "build-deb: building cpu-monitor $version for $arch, Debian $number ($codename), by sbuild"
  root=$(bash packaging/debian-root.sh path "cross:$arch")
  # Root's sbuild unpacks the root as its subordinate ids, the first of which is its root: in the
  # work folder where they may reach it, else in a folder of /tmp. A killed build's copy in the
  # build folder goes with the next build or make clean; one in /tmp, where the work folder also is
  # for a path that is not plain, stays. A user could not remove the copy, of its other ids.
  if ((EUID == 0)); then
    chmod 0755 "$work" && mkdir -m 0755 "$unpack"
    id=$(sh packaging/subids.sh build-deb awk -F: 'NR == 1 { print $2 }' /etc/subuid)
    setpriv --reuid="$id" --regid="$id" --clear-groups test -x "$unpack" ||
      { unpack=$(mktemp -d -p /tmp deb-unpack.XXXXXX) && chmod 0755 "$unpack"; }
    printf '$unshare_tmpdir_template = "%s/tmp.sbuild.XXXXXXXXXX";\n1;\n' "$unpack" \
      >"$work/sbuildrc"
    export SBUILD_CONFIG=$work/sbuildrc
  fi
  # The changelog's distribution, as in the package's .changes, which lintian reads.
  sh packaging/subids.sh build-deb sbuild --chroot-mode=unshare --chroot="$root" \
    --dist="$(dpkg-parsechangelog -S Distribution)" --host="$arch" --profiles=cross --arch-any \
    --no-source --nolog \
    --no-run-lintian --no-run-autopkgtest --no-run-piuparts --no-apt-update --no-apt-upgrade \
    --no-apt-distupgrade --jobs="${JOBS:-$(nproc)}" --build-dir="$work" \
    "$work/cpu-monitor_$version.dsc"
fi
mv "$work"/cpu-monitor*_"$arch".* "$work/cpu-monitor_$version".{dsc,tar.xz} "$out/"
