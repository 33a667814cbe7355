#!/usr/bin/env bash
# Usage: check-packages.sh ARCH:FOLDER...: checks the packages that make deb and make deb-ARCH
# built, with Debian's tools and by hand where no tool does, in phases that each have a /tmp of
# their own.
set -euo pipefail
# reprotest builds without ccache, whose cached objects could hide a difference between builds.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
cd "$(dirname "$0")/.."
fail() {
  echo "check-packages: $*" >&2
  exit 1
}
version=$(dpkg-parsechangelog -S Version)
release=$(bash packaging/debian-root.sh release)
release=${release% *}
host_arch=$(dpkg --print-architecture)
docs=./usr/share/doc/cpu-monitor
package_files="./usr/bin/cpu-monitor $docs/changelog.gz $docs/copyright"
package_files+=" $docs/examples/tmpfiles.d/cpu-monitor.conf ./usr/share/man/man1/cpu-monitor.1.gz "
[[ -z ${CHECK_PACKAGES_PHASE:-} ]] || { work=$1 source=$2 && shift 2; }
packages=("$@") arches=("${@%%:*}") debs=()
for package; do debs+=("${package#*:}/cpu-monitor_${version}_${package%%:*}.deb"); done
# What needs no root: lintian, the packages' files and binaries, the end-to-end tests on these,
# reprotest.
checks() {
  local i arch deb binary got elf qemu skips
  echo "=== lintian"
  mkdir "$work/lintian" # for the scratch files that lintian leaves
  TMPDIR=$PWD/$work/lintian lintian --fail-on error,warning "${debs[@]/%.deb/.changes}" ||
    fail "lintian finds errors or warnings in the packages"
  for i in "${!debs[@]}"; do
    arch=${arches[i]} deb=${debs[i]} elf= qemu=
    [[ $arch == "$host_arch" ]] ||
      read -r _ _ _ elf qemu < <(grep "^$arch " cmake/architectures.txt) ||
      fail "cmake/architectures.txt has no line for $arch"
    echo "=== $deb"
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
    [[ $got == "$package_files" ]] || fail "$deb holds $got"
    [[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
      fail "$deb depends on '$(dpkg-deb -f "$deb" Depends)', not on the C library alone"
    dpkg-deb -x "$deb" "$work/$arch"
    binary=$work/$arch/usr/bin/cpu-monitor
    readelf -h "$binary" | grep -Eq -- "${elf:-$(readelf -h /bin/sh | grep -E '^ *Machine:')}" ||
      fail "the binary in $deb is not for $arch"
    # Debian does not give every architecture control flow integrity; branch protection is arm64's,
    # and Debian 12's hardening-check does not check it.
    skips=(--nocfprotection)
    [[ $arch == arm64 || $(hardening-check --help 2>&1) != *--nobranchprotection* ]] ||
      skips+=(--nobranchprotection)
    got=$(hardening-check "${skips[@]}" "$binary" 2>/dev/null) ||
      fail "the binary in $deb is not hardened:"$'\n'"$got"
    # The suite's sandbox shows the checkout at its own path, not the bind.
    CPU_MONITOR_BINARY=$CHECKOUT/$binary CPU_MONITOR_EMULATOR=$qemu \
      ctest --test-dir build --no-tests=error --output-on-failure \
      -R '^(MonitorTest|ForeignWriterTest)\.' --output-junit "$PWD/build/end-to-end-$arch.xml" ||
      fail "the end-to-end tests fail on the binary in $deb"
    # Where these cases run: build/'s places, which the tests' box finds here.
    SKIP_WHERE="here${qemu:+ emulated}" \
      sh tests/check_skips.sh --gate "build/end-to-end-$arch.xml" ||
      fail "end-to-end tests did not run on the binary in $deb"
  done
  # Below the private /tmp, whose paths dpkg-buildflags maps out of the binaries (+fileordering
  # needs FUSE).
  deb=build-deb/cpu-monitor_${version}_$host_arch.deb
  [[ " ${debs[*]} " == *" $deb "* ]] ||
    { echo "=== reprotest: left out, as $deb is not checked" && return; }
  echo "=== reprotest"
  DEB_BUILD_OPTIONS=nocheck reprotest --store-dir="$work/reprotest" \
    --vary=-all,+build_path,+umask,+home,+locales,+timezone,+environment \
    -c 'dpkg-buildpackage -b -us -uc --no-sign' "$source" '../*.deb' -- null ||
    fail "reprotest: $deb is not reproducible"
  cmp "$deb" "$work/reprotest/control/${deb##*/}" ||
    fail "reprotest's build of $deb is not the package checked"
}
# In a fresh copy of the test root, a file system of its own as bwrap needs; an ARM package comes by
# multiarch. apt and man-db would drop to users who own none of the root's files.
autopkgtest_of() {
  local setup='apt-get update -qq' out=$work/autopkgtest-$1/out
  [[ $1 == "$host_arch" ]] || setup="dpkg --add-architecture $1 && $setup"
  bash packaging/debian-root.sh run test "$work/autopkgtest-$1" \
    sh -c 'exec autopkgtest "$@" -- chroot "$ROOT"' sh \
    -B -o "$out" --copy=/etc/resolv.conf:/etc/resolv.conf \
    --setup-commands="rm -f /var/lib/man-db/auto-update &&
      echo 'APT::Sandbox::User \"root\";' >/etc/apt/apt.conf.d/99sandbox-user && $setup" \
    "$2" "$source/" ||
    fail "autopkgtest fails on $2; its summary:"$'\n'"$(cat "$out/summary" 2>/dev/null)"
}
# An ARM package's root gets its C library first, which apt, counting it essential, will not remove.
piuparts_of() {
  local scripts=$work/piuparts-$1 options=() sh='#!/bin/sh -e\n%s\n'
  if [[ $1 != "$host_arch" ]]; then
    printf "$sh" "dpkg --add-architecture $1" |
      install -D /dev/stdin "$scripts/post_chroot_unpack_arch"
    printf "$sh" "apt-get install -y --no-install-recommends libc6:$1" |
      install /dev/stdin "$scripts/post_setup_libc"
    options=(--scriptsdir="$scripts")
  fi
  piuparts --distribution="$release" --basetgz="$(bash packaging/debian-root.sh path test)" \
    --keep-sources-list --no-upgrade-test "${options[@]}" --log-file="$scripts.log" "$2" \
    </dev/null >/dev/null ||
    fail "piuparts fails on $2; its log's end:"$'\n'"$(tail -n 40 "$scripts.log")"
}
# PHASE_of ARCH DEB for every package at once, as they mostly wait for apt, dpkg and the network.
for_each_package() {
  local pids=() failed= i
  for i in "${!debs[@]}"; do
    { echo "=== $1 of ${debs[i]}" && "$1_of" "${arches[i]}" "${debs[i]}"; } >"$work/$1.$i" 2>&1 &
    pids[i]=$!
  done
  for i in "${!debs[@]}"; do
    wait "${pids[i]}" || failed+=" ${arches[i]}"
    cat "$work/$1.$i"
  done
  [[ -z $failed ]] || fail "$1 failed for:$failed"
}
if [[ -n ${CHECK_PACKAGES_PHASE:-} ]]; then
  case $CHECK_PACKAGES_PHASE in
    checks) checks ;;
    autopkgtest)
      # qemu-user's static build runs in any root.
      mapfile -t emulators <<<"$QEMU_STATIC"
      bash packaging/register-qemu.sh "${emulators[@]}" ||
        fail "qemu-user cannot run ARM programs here"
      for_each_package autopkgtest
      ;;
    piuparts) for_each_package piuparts ;;
  esac
  left=$(find /tmp -mindepth 1 \( -path /tmp/checkout -o -path "$CHECKOUT" \) -prune -o \
    \( ! -type d -o -empty \) -print)
  [[ -z $left ]] || fail "the $CHECK_PACKAGES_PHASE phase left in its /tmp:"$'\n'"$left"
  exit 0
fi
sh packaging/need.sh "make check-packages" lintian hardening-check reprotest autopkgtest \
  $( ((EUID != 0)) || echo piuparts) || exit 1
machine() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
  find /etc/dpkg /etc/apt -type f -exec cksum {} + | sort
}
machine_before=$(machine)
QEMU_STATIC=$(bash packaging/qemu-static.sh $(awk -v host="$host_arch" \
  '!/^#/ && $1 != host {print $5}' cmake/architectures.txt | sort -u))
export QEMU_STATIC CHECKOUT=$PWD
# Scratch files stay out of the phases' /tmp; the source package that the packages were built
# from, for reprotest and autopkgtest.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
source=$work/source/cpu-monitor
mkdir "$work/source"
dpkg-source -q -x "${packages[0]#*:}/cpu-monitor_$version.dsc" "$source" >/dev/null
# An ARM binary runs on the C library of its release, from the cross root that it was built in, at
# /usr/TRIPLET in the checks' namespaces, where every user finds it: this machine's cross libraries
# may be of an older release. One "TRIPLET FOLDER" a line.
sysroots=
for arch in "${arches[@]}"; do
  [[ $arch != "$host_arch" ]] || continue
  triplet=$(awk -v arch="$arch" '$1 == arch { print $2 }' cmake/architectures.txt)
  sysroots+="$triplet $(bash packaging/debian-root.sh sysroot "$arch")"$'\n'
done
export SYSROOTS=$sysroots
# phase NAME COMMAND…: NAME in COMMAND's namespaces, by $then, with a /tmp that others can neither
# fail nor fill; the checkout at /tmp/checkout, as autopkgtest splits paths at spaces, and at its
# own path.
phase() {
  echo "=== $1, at ${SECONDS} s"
  "${@:2}" env CHECK_PACKAGES_PHASE="$1" TMPDIR=/tmp sh -c \
    'mount -t tmpfs -o mode=1777 check-packages-tmp /tmp &&
    mkdir /tmp/checkout && mount --bind --no-canonicalize /proc/self/cwd /tmp/checkout &&
    case $PWD/ in /tmp/*) mkdir -p "$PWD" && mount --bind /tmp/checkout "$PWD" ;; esac &&
    cd /tmp/checkout &&
    { [ "$CHECK_PACKAGES_PHASE" != checks ] || printf %s "$SYSROOTS" |
      while read -r triplet folder; do mount --bind "$folder" "/usr/$triplet" || exit 1; done; } &&
    exec '"${then-}"' bash packaging/check-packages.sh "$@"' sh "$work" "$source" "${packages[@]}"
}
# A user is root of a user namespace only to mount the /tmp. autopkgtest's maps subordinate ids, for
# the packages' other users, and has a binfmt_misc of its own.
own_ids=(sh packaging/subids.sh "make check-packages" unshare --user --map-root-user --map-auto
  --mount)
if ((EUID == 0)); then
  phase checks unshare --mount --propagation private
  phase autopkgtest "${own_ids[@]}"
  phase piuparts unshare --mount --propagation private
else
  then="unshare --map-user=$(id -u) --map-group=$(id -g)" \
    phase checks unshare --map-root-user --mount
  phase autopkgtest "${own_ids[@]}"
  echo "=== piuparts: left out, as it needs root to make device nodes in its root"
fi
[[ $(machine) == "$machine_before" ]] ||
  fail "the machine's packages or package configuration changed:"$'\n'"$(
    diff <(echo "$machine_before") <(machine) || true)"
echo "packages checked in ${SECONDS} s: ${arches[*]}"
