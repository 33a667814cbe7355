#!/usr/bin/env bash
# Checks the packages that make deb and make deb-ARCH built, given as ARCH:FOLDER, with Debian's tools
# and by hand where no tool does (doc/developing.md, "Packages").
set -euo pipefail
# The packages are built by their own tools alone (packaging/build-deb.sh).
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
cd "$(dirname "$0")/.."

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

version=$(dpkg-parsechangelog -S Version)
host_arch=$(dpkg --print-architecture)
package_files='./usr/bin/cpu-monitor ./usr/share/doc/cpu-monitor/changelog.gz ./usr/share/doc/cpu-monitor/copyright ./usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf ./usr/share/man/man1/cpu-monitor.1.gz '
# The end-to-end tests of a package's binary run as a user without root where the check does.
where=
((EUID == 0)) || where=user

# Each phase has a /tmp of its own, empty at its end, so that other runs can neither fail it nor hide
# what it leaves. It works in the checkout bound at /tmp/checkout, as autopkgtest splits a path at its
# spaces, and at the checkout's own path, which the suite's build names, if that is below /tmp.
private_tmp='mount -t tmpfs -o mode=1777 check-packages-tmp /tmp && mkdir /tmp/checkout &&
  mount --bind --no-canonicalize /proc/self/cwd /tmp/checkout &&
  case $PWD/ in /tmp/*) mkdir -p "$PWD" && mount --bind /tmp/checkout "$PWD" ;; esac && cd /tmp/checkout'
# What the private /tmp holds but the checkout's binds and the folders that lead to them.
in_tmp() {
  find /tmp -mindepth 1 \( -path /tmp/checkout -o -path "$CHECKOUT" \) -prune -o \( ! -type d -o -empty \) -print
}

# The checks that need no root: lintian, the packages' contents, their binaries, the end-to-end tests
# against those, and reprotest.
checks() {
  local package arch deb binary got triplet elf qemu
  echo "=== lintian"
  # lintian leaves scratch files behind: they go with the check's own folder.
  mkdir "$work/lintian"
  TMPDIR=$PWD/$work/lintian lintian --fail-on error,warning $(printf '%s\n' "${packages[@]}" | sed "s|\(.*\):\(.*\)|\2/cpu-monitor_${version}_\1.changes|") ||
    fail "lintian finds errors or warnings in the packages"
  for package in "${packages[@]}"; do
    arch=${package%%:*} triplet= elf= qemu=
    [[ $arch == "$host_arch" ]] || read -r _ triplet _ elf qemu < <(grep "^$arch " cmake/architectures.txt) ||
      fail "cmake/architectures.txt has no line for $arch"
    deb=${package#*:}/cpu-monitor_${version}_$arch.deb
    echo "=== $deb"
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
    [[ $got == "$package_files" ]] || fail "$deb holds $got"
    [[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
      fail "$deb depends on '$(dpkg-deb -f "$deb" Depends)', not on the C library alone"
    dpkg-deb -x "$deb" "$work/$arch"
    binary=$work/$arch/usr/bin/cpu-monitor
    readelf -h "$binary" | grep -Eq -- "${elf:-$(readelf -h /bin/sh | grep -E '^ *Machine:')}" ||
      fail "the binary in $deb is not for $arch"
    # Debian 12 does not give every architecture control flow integrity.
    got=$(hardening-check --nocfprotection "$binary" 2>/dev/null) || fail "the binary in $deb is not hardened:"$'\n'"$got"
    # The suite's sandbox shows the checkout at its own path, not the bind.
    CPU_MONITOR_BINARY=$CHECKOUT/$binary CPU_MONITOR_EMULATOR=${qemu:+$qemu -L /usr/$triplet} ctest --test-dir build --no-tests=error \
      --output-on-failure -R '^(MonitorTest|ForeignWriterTest)\.' --output-junit "$PWD/$work/end-to-end-$arch.xml" ||
      fail "the end-to-end tests fail on the binary in $deb"
    SKIP_WHERE="$where${qemu:+ emulated}" sh tests/check_skips.sh --gate "$work/end-to-end-$arch.xml" ||
      fail "end-to-end tests did not run on the binary in $deb"
  done

  # Two more builds of this machine's package, under other paths, umasks, homes, locales, time zones and
  # environments, give the package checked (+fileordering needs FUSE). They are made below the private
  # /tmp, whose paths, unlike one with a space, dpkg-buildflags maps out of the binaries.
  echo "=== reprotest"
  deb=build-deb/cpu-monitor_${version}_$host_arch.deb
  DEB_BUILD_OPTIONS=nocheck reprotest --store-dir="$work/reprotest" \
    --vary=-all,+build_path,+umask,+home,+locales,+timezone,+environment \
    -c 'dpkg-buildpackage -b -us -uc --no-sign' "$source" '../*.deb' -- null || fail "reprotest: $deb is not reproducible"
  cmp "$deb" "$work/reprotest/control/${deb##*/}" || fail "reprotest's build of $deb is not the package checked"
}

# The test roots' ARM programs run under qemu-user's static build; the parallel autopkgtests share it.
register_qemu() {
  local emulators
  mapfile -t emulators <<<"$QEMU_STATIC"
  bash packaging/register-qemu.sh F "${emulators[@]}" || fail "cannot run ARM programs under qemu-user here"
}

# autopkgtest installs the package into a fresh copy of the test root, a file system of its own as
# bwrap needs, and runs debian/tests there by its chroot server; an ARM package comes by multiarch.
# apt and man-db drop to users of their own, who own none of the root's files: apt stays root, and
# man-db leaves its index alone.
autopkgtest_of() {
  local arch=${1%%:*} setup='apt-get update -qq'
  local deb=${1#*:}/cpu-monitor_${version}_$arch.deb out=$work/autopkgtest-$arch/out
  echo "=== autopkgtest of $deb"
  [[ $arch == "$host_arch" ]] || setup="dpkg --add-architecture $arch && $setup"
  bash packaging/debian-root.sh run test "$work/autopkgtest-$arch" sh -c 'exec autopkgtest "$@" -- chroot "$ROOT"' sh \
    -B -o "$out" --copy=/etc/resolv.conf:/etc/resolv.conf --setup-commands="rm -f /var/lib/man-db/auto-update &&
      echo 'APT::Sandbox::User \"root\";' >/etc/apt/apt.conf.d/99sandbox-user && $setup" "$deb" "$source/" ||
    fail "autopkgtest fails on $deb; its summary:"$'\n'"$(cat "$out/summary" 2>/dev/null)"
}

# piuparts installs the package and its dependencies into a fresh copy of the test root, purges it,
# and fails on anything left or changed. An ARM package's root gets the architecture and its C library
# first, since apt will not remove a C library that it counts as essential.
piuparts_of() {
  local arch=${1%%:*} scripts=$work/piuparts-${1%%:*} options=()
  local deb=${1#*:}/cpu-monitor_${version}_$arch.deb
  echo "=== piuparts of $deb"
  if [[ $arch != "$host_arch" ]]; then
    mkdir "$scripts"
    printf '#!/bin/sh -e\ndpkg --add-architecture %s\n' "$arch" >"$scripts/post_chroot_unpack_architecture"
    printf '#!/bin/sh -e\napt-get install -y --no-install-recommends libc6:%s\n' "$arch" >"$scripts/post_setup_c_library"
    chmod +x "$scripts"/*
    options=(--scriptsdir="$scripts")
  fi
  piuparts --distribution=bookworm --basetgz="$(bash packaging/debian-root.sh path test)" --keep-sources-list \
    --no-upgrade-test "${options[@]}" --log-file="$scripts.log" "$deb" </dev/null >/dev/null ||
    fail "piuparts fails on $deb; its log's end:"$'\n'"$(tail -n 40 "$scripts.log")"
}

# Runs PHASE_of for every package at once, as autopkgtest and piuparts mostly wait for apt, dpkg and
# the network, each with a log of its own, shown in the packages' order; fails after the last if any did.
for_each_package() {
  local pids=() failed= i
  trap 'kill ${pids[*]} 2>/dev/null || true' EXIT
  for i in "${!packages[@]}"; do
    "$1_of" "${packages[i]}" >"$work/$1.$i" 2>&1 &
    pids[i]=$!
  done
  for i in "${!packages[@]}"; do
    wait "${pids[i]}" || failed+=" ${packages[i]%%:*}"
    cat "$work/$1.$i"
  done
  trap - EXIT
  [[ -z $failed ]] || fail "$1 failed for:$failed"
}

if [[ -n ${CHECK_PACKAGES_PHASE:-} ]]; then
  work=$1 source=$2 packages=("${@:3}")
  case $CHECK_PACKAGES_PHASE in
    checks) checks ;;
    autopkgtest)
      register_qemu
      for_each_package autopkgtest
      ;;
    piuparts) for_each_package piuparts ;;
  esac
  left=$(in_tmp)
  [[ -z $left ]] || fail "the $CHECK_PACKAGES_PHASE phase left in its /tmp:"$'\n'"$left"
  exit 0
fi

tools='lintian:lintian hardening-check:devscripts bwrap:bubblewrap reprotest:reprotest autopkgtest:autopkgtest'
((EUID != 0)) || tools+=' piuparts:piuparts'
for tool in $tools; do
  command -v "${tool%:*}" >/dev/null || fail "${tool%:*} is missing: apt-get install ${tool#*:}"
done
# What must be as it was at the end: the machine's packages and architectures, and its dpkg and apt
# configuration.
machine() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
  find /etc/dpkg /etc/apt -type f -exec cksum {} + | sort
}
machine_before=$(machine)
QEMU_STATIC=$(bash packaging/qemu-static.sh $(awk -v host="$host_arch" '!/^#/ && $1 != host {print $5}' cmake/architectures.txt | sort -u))
export QEMU_STATIC

# Everything scratch lives below the checkout, out of the phases' /tmp; the sources alone, for reprotest
# and autopkgtest.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
source=$work/source/cpu-monitor
mkdir -p "$source"
tar -c --exclude='./build*' --exclude=./.git --exclude=./.cache --exclude='./obj-*' . | tar -x -C "$source"
export CHECKOUT=$PWD
packages=("$@")

# phase NAME NAMESPACES…: runs the phase NAME with its own /tmp in the namespaces that NAMESPACES
# makes, by the command $then.
phase() {
  echo "=== $1, at ${SECONDS} s"
  "${@:2}" env CHECK_PACKAGES_PHASE="$1" TMPDIR=/tmp sh -c "$private_tmp && exec ${then-} bash packaging/check-packages.sh \"\$@\"" \
    sh "$work" "$source" "${packages[@]}"
}

# A user is root of a user namespace only to mount the /tmp, then runs the checks as itself again, as
# the tests and the builds expect. autopkgtest runs as root of a user namespace that maps subordinate
# ids too, as the packages it installs own files of other users, and that can have a binfmt_misc of
# its own; root, who has no subordinate ids, gets some in a mount namespace of the check's own.
# piuparts makes device nodes in its root, which only root can.
own_tmp=(unshare --mount --propagation private)
if ((EUID == 0)); then
  phase checks "${own_tmp[@]}"
  printf 'root:100000:65536\n' >"$work/subids"
  phase autopkgtest "${own_tmp[@]}" sh -c 'mount --bind "$0" /etc/subuid && mount --bind "$0" /etc/subgid &&
    exec "$@"' "$work/subids" unshare --user --map-root-user --map-auto --mount
  phase piuparts "${own_tmp[@]}"
else
  grep -qs "^\($(id -un)\|$EUID\):" /etc/subuid && grep -qs "^\($(id -un)\|$EUID\):" /etc/subgid ||
    fail "/etc/subuid and /etc/subgid give $(id -un) no subordinate ids, which the test root's other users need; as root, run: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $(id -un)"
  then="unshare --map-user=$(id -u) --map-group=$(id -g)" phase checks unshare --map-root-user --mount
  phase autopkgtest unshare --user --map-root-user --map-auto --mount
  echo "=== piuparts: left out, as it needs root to make device nodes in its root"
fi

rm -rf -- "$work"
[[ $(machine) == "$machine_before" ]] ||
  fail "the machine's packages or package configuration changed:"$'\n'"$(diff <(echo "$machine_before") <(machine) || true)"
echo "packages checked in ${SECONDS} s: ${*%%:*}"
