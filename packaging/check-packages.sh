#!/usr/bin/env bash
# Checks the Debian packages that `make deb` and `make deb-ARCH` built, given
# as ARCH:FOLDER. What it checks, and with which of Debian's tools:
# doc/developing.md, "Packages".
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
example=doc/examples/tmpfiles.d/cpu-monitor.conf
# Where the end-to-end tests of a package's binary run, for the skip gate:
# under an emulator for another architecture, and as a user, without root.
where=
((EUID == 0)) || where=user

# Each phase runs with a /tmp of its own, which must be empty at its start
# and at its end, so that other runs on the machine can neither fail it nor
# hide what it leaves. The checkout is bound in it at /tmp/checkout, where
# the phase works, since autopkgtest splits a path at its spaces, and, if
# it lies below /tmp, at its own path too, which the suite's build names.
# mount is given the folder by the magic link to its own working folder,
# which the new /tmp does not hide.
private_tmp='mount -t tmpfs -o mode=1777 check-packages-tmp /tmp && mkdir /tmp/checkout &&
  mount --bind --no-canonicalize /proc/self/cwd /tmp/checkout &&
  case $PWD/ in /tmp/*) mkdir -p "$PWD" && mount --bind /tmp/checkout "$PWD" ;; esac && cd /tmp/checkout'

# What is in the private /tmp, but for the checkout's binds and the folders
# that lead to them.
in_tmp() {
  find /tmp -mindepth 1 \( -path /tmp/checkout -o -path "$CHECKOUT" \) -prune -o -print |
    while IFS= read -r path; do
      [[ $path == /tmp/checkout || $path == "$CHECKOUT" || $CHECKOUT == "$path"/* ]] || echo "$path"
    done
}

# ARCH's line of cmake/architectures.txt; this machine's has no line.
describe() {
  triplet= elf=
  qemu=
  [[ $1 == "$host_arch" ]] && return
  read -r _ triplet _ elf qemu < <(grep "^$1 " cmake/architectures.txt) ||
    fail "cmake/architectures.txt has no line for $1"
}

# The checks that need no root: lintian, the packages' contents, the
# binaries, the end-to-end tests against them, and reprotest.
checks() {
  local work=$1 source=$2 package arch folder deb emulator binary got
  shift 2
  [[ -f build/CTestTestfile.cmake ]] || fail "build/ has no tests: make check-packages builds them"
  echo "=== lintian"
  # lintian leaves scratch files behind; they go with the check's own folder.
  mkdir "$work/lintian"
  TMPDIR=$PWD/$work/lintian lintian --fail-on error,warning $(printf '%s\n' "$@" | sed "s|\(.*\):\(.*\)|\2/cpu-monitor_${version}_\1.changes|") ||
    fail "lintian finds errors or warnings in the packages"
  for package in "$@"; do
    IFS=: read -r arch folder <<<"$package"
    describe "$arch"
    deb=$folder/cpu-monitor_${version}_$arch.deb
    echo "=== $deb"
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
    [[ $got == "$package_files" ]] || fail "$deb holds $got"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
    [[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
      fail "$deb depends on '$(dpkg-deb -f "$deb" Depends)', not on the C library alone"
    dpkg-deb -x "$deb" "$work/$arch"
    cmp "$work/$arch/usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf" "$example" ||
      fail "the tmpfiles.d example in $deb is not $example"
    binary=$work/$arch/usr/bin/cpu-monitor
    # This machine's binary is of the machine of its own programs.
    readelf -h "$binary" | grep -Eq -- "${elf:-$(readelf -h /bin/sh | grep -E '^ *Machine:')}" ||
      fail "the binary in $deb is not for $arch"
    # Control flow integrity is not among the flags that Debian 12 gives
    # every architecture.
    got=$(hardening-check --nocfprotection "$binary" 2>/dev/null) || fail "the binary in $deb is not hardened:"$'\n'"$got"
    emulator=()
    [[ -z $qemu ]] || read -r -a emulator <<<"$qemu -L /usr/$triplet"
    got=$(sh tests/run-staged.sh -- ${emulator[@]+"${emulator[@]}"} "$binary") ||
      fail "$binary exited with $? and printed:"$'\n'"$got"
    [[ $got == "$(cat tests/staged-readings.txt)" ]] || fail "$binary printed:"$'\n'"$got"
    echo "$binary${qemu:+ under $qemu}: the three lines are right"
    # The suite's sandbox shows the checkout at its own path, not the bind.
    CPU_MONITOR_BINARY=$CHECKOUT/$binary CPU_MONITOR_EMULATOR=${emulator[*]} \
      ctest --test-dir build --output-on-failure -R '^(MonitorTest|ForeignWriterTest)\.' \
      --output-junit "$PWD/$work/end-to-end-$arch.xml" || fail "the end-to-end tests fail on the binary in $deb"
    SKIP_WHERE="$where${qemu:+ emulated}" sh tests/check_skips.sh --gate "$work/end-to-end-$arch.xml" ||
      fail "end-to-end tests did not run on the binary in $deb"
  done

  # Two builds of this machine's package, under other paths, umasks, homes,
  # locales, time zones and environments, must give the same bytes, and the
  # same as the package checked; the suite ran in the first build. A file
  # system of reordered entries (+fileordering) needs FUSE.
  # dpkg-buildflags maps out of the binaries only a build path without a
  # space or other unusual character: the builds are made below the private
  # /tmp, as `make deb` makes its own.
  echo "=== reprotest"
  local deb=build-deb/cpu-monitor_${version}_$host_arch.deb
  mkdir /tmp/reprotest-sources
  cp -a "$source" /tmp/reprotest-sources/
  DEB_BUILD_OPTIONS=nocheck TMPDIR=/tmp reprotest --store-dir="$work/reprotest" \
    --vary=-all,+build_path,+umask,+home,+locales,+timezone,+environment \
    -c 'dpkg-buildpackage -b -us -uc --no-sign' /tmp/reprotest-sources/cpu-monitor '../*.deb' -- null ||
    fail "reprotest: $deb is not reproducible"
  rm -rf /tmp/reprotest-sources
  cmp "$deb" "$work/reprotest/control/${deb##*/}" || fail "reprotest's build of $deb is not the package checked"
}

# A binfmt_misc of this user namespace's own (Linux 6.7 and later have
# one), which leaves the machine's as it was, runs the ARM programs of every
# root under that root's qemu-user; the parallel autopkgtests share it, so
# each entry is registered once, here. qemu-user's entries recognise the
# ELF header of a 64-bit or a 32-bit ARM executable.
register_qemu() {
  local package command class machine registered=' '
  for package in "$@"; do
    describe "${package%%:*}"
    command=${qemu%% *}
    [[ -n $command && $registered != *" $command "* ]] || continue
    [[ $registered != ' ' ]] || mount -t binfmt_misc cpu-monitor-binfmt /proc/sys/fs/binfmt_misc ||
      fail "cannot mount a binfmt_misc of this user namespace's own, to run ARM programs under qemu-user: Linux 6.7 and later have one"
    class=1 machine=28
    [[ $command != qemu-aarch64 ]] || class=2 machine=b7
    echo ":$command:M::\x7fELF\x0$class\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x$machine\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/$command:" \
      >/proc/sys/fs/binfmt_misc/register || fail "binfmt_misc takes no entry for $command"
    registered+="$command "
  done
}

# autopkgtest installs the package into a fresh copy of the Debian 12 test
# root and runs debian/tests there, with autopkgtest's chroot server: a root
# on a file system of its own, which bwrap needs. Another architecture's
# package is installed by multiarch and its programs run under the root's
# own qemu-user (register_qemu).
autopkgtest_in_root() {
  local deb=$1 arch=$2 source=$3 out=$4 setup="apt-get update -qq"
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  mount --rbind /sys "$ROOT/sys"
  [[ $arch == "$(dpkg --print-architecture)" ]] || setup="dpkg --add-architecture $arch && $setup &&
    DEBIAN_FRONTEND=noninteractive apt-get install -qq --no-install-recommends qemu-user >/dev/null"
  chroot "$ROOT" $clean_env sh -c "$setup" || fail "cannot ready the test root for $arch"
  autopkgtest -B -o "$out" "$deb" "$source/" -- chroot "$ROOT" ||
    fail "autopkgtest fails on $deb; its summary:"$'\n'"$(cat "$out/summary" 2>/dev/null)"
}

autopkgtest_of() {
  local arch folder
  IFS=: read -r arch folder <<<"$3"
  echo "=== autopkgtest of $folder/cpu-monitor_${version}_$arch.deb"
  bash packaging/debian-root.sh run test "$1/autopkgtest-$arch" bash -euc 'autopkgtest_in_root "$@"' \
    sh "$folder/cpu-monitor_${version}_$arch.deb" "$arch" "$2" "$1/autopkgtest-$arch/out"
}

# piuparts installs the package into a fresh copy of the test root, with
# its dependencies, purges it, and fails on anything left or changed. For
# another architecture, the root gets that architecture and its C library
# first, since apt will not remove a C library that it counts as essential.
piuparts_of() {
  local work=$1 arch folder scripts=()
  IFS=: read -r arch folder <<<"$3"
  local deb=$folder/cpu-monitor_${version}_$arch.deb
  echo "=== piuparts of $deb"
  if [[ $arch != "$host_arch" ]]; then
    mkdir -p "$work/piuparts-scripts-$arch"
    printf '#!/bin/sh -e\n%s\n' "dpkg --add-architecture $arch" >"$work/piuparts-scripts-$arch/post_chroot_unpack_architecture"
    printf '#!/bin/sh -e\n%s\n' "apt-get install -y --no-install-recommends libc6:$arch" \
      >"$work/piuparts-scripts-$arch/post_setup_c_library"
    chmod +x "$work/piuparts-scripts-$arch"/*
    scripts=(--scriptsdir="$work/piuparts-scripts-$arch")
  fi
  piuparts --distribution=bookworm --basetgz="$(bash packaging/debian-root.sh path test)" --keep-sources-list \
    --no-upgrade-test ${scripts[@]+"${scripts[@]}"} --log-file="$work/piuparts-$arch.log" "$deb" </dev/null >/dev/null ||
    fail "piuparts fails on $deb; its log's end:"$'\n'"$(tail -n 40 "$work/piuparts-$arch.log")"
  echo "$deb: piuparts installed and purged it, nothing left"
}

# Runs PHASE_of WORK SOURCE PACKAGE for every package at once, each on its
# own log, and shows the logs in the packages' order: on two cores, most of
# the time of autopkgtest and piuparts is spent waiting for apt, dpkg and
# the network. Fails after the last if any failed.
for_each_package() {
  local phase=$1 work=$2 source=$3 packages=("${@:4}") pids=() failed= i
  trap 'kill ${pids[*]} 2>/dev/null || true' EXIT
  for i in "${!packages[@]}"; do
    "${phase}_of" "$work" "$source" "${packages[i]}" >"$work/$phase.$i" 2>&1 &
    pids[i]=$!
  done
  for i in "${!packages[@]}"; do
    wait "${pids[i]}" || failed+=" ${packages[i]%%:*}"
    cat "$work/$phase.$i"
  done
  trap - EXIT
  [[ -z $failed ]] || fail "$phase failed for:$failed"
}

if [[ -n ${CHECK_PACKAGES_PHASE:-} ]]; then
  work=$1 source=$2
  shift 2
  [[ -z $(in_tmp) ]] || fail "the private /tmp is not empty at the start: $(in_tmp)"
  case $CHECK_PACKAGES_PHASE in
    checks) checks "$work" "$source" "$@" ;;
    autopkgtest)
      register_qemu "$@"
      export -f autopkgtest_in_root fail
      for_each_package autopkgtest "$work" "$source" "$@"
      ;;
    piuparts) for_each_package piuparts "$work" "$source" "$@" ;;
  esac
  left=$(in_tmp)
  [[ -z $left ]] || fail "the $CHECK_PACKAGES_PHASE phase left in its /tmp:"$'\n'"$left"
  exit 0
fi

for tool in lintian:lintian hardening-check:devscripts dpkg-architecture:dpkg-dev bwrap:bubblewrap \
  reprotest:reprotest autopkgtest:autopkgtest unshare:util-linux; do
  command -v "${tool%:*}" >/dev/null || fail "${tool%:*} is missing: apt-get install ${tool#*:}"
done
((EUID != 0)) || command -v piuparts >/dev/null || fail "piuparts is missing: apt-get install piuparts"

# What must be as it was at the end: the machine's packages and
# architectures, and its dpkg and apt configuration.
machine() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
  find /etc/dpkg /etc/apt -type f -exec cksum {} + | sort
}
machine_before=$(machine)

# Everything scratch lives below the checkout, out of the phases' /tmp; the
# sources alone, for reprotest and autopkgtest.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
source=$work/source/cpu-monitor
mkdir -p "$source"
tar -c --exclude='./build*' --exclude=./.git --exclude=./.cache --exclude='./obj-*' . | tar -x -C "$source"
export CHECKOUT=$PWD

# Runs the phase $1 in a mount namespace with a /tmp of its own, by the
# command that makes it (the rest of the words before --).
phase() {
  local name=$1 make=()
  shift
  while [[ $1 != -- ]]; do make+=("$1") && shift; done
  shift
  echo "=== $name, at ${SECONDS} s"
  "${make[@]}" env CHECK_PACKAGES_PHASE="$name" sh -c "$private_tmp"' && exec "$@"' \
    sh "$@" bash packaging/check-packages.sh "$work" "$source" "${packages[@]}"
}
packages=("$@")

# Root makes the namespaces directly. A user is root of a user namespace for
# as long as it takes to mount the /tmp, then runs the checks as itself
# again from a user namespace inside, as the tests and the builds expect.
if ((EUID == 0)); then
  phase checks unshare --mount --propagation private --
else
  phase checks unshare --map-root-user --mount -- unshare --map-user="$(id -u)" --map-group="$(id -g)"
fi

# autopkgtest runs as root of a user namespace that maps subordinate ids
# too, since the packages it installs own files of other users, and which
# can have a binfmt_misc of its own. Root, who has no subordinate ids, is
# given some in a mount namespace of the check's own.
user=$(id -un)
with_subids=()
if ((EUID == 0)); then
  printf 'root:100000:65536\n' >"$work/subids"
  with_subids=(unshare --mount --propagation private sh -c
    'mount --bind "$0" /etc/subuid && mount --bind "$0" /etc/subgid && exec "$@"' "$work/subids")
else
  grep -qs "^\($user\|$EUID\):" /etc/subuid && grep -qs "^\($user\|$EUID\):" /etc/subgid ||
    fail "/etc/subuid or /etc/subgid gives $user no subordinate ids, which autopkgtest's root needs; as root, run: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
fi
phase autopkgtest ${with_subids[@]+"${with_subids[@]}"} unshare --user --map-root-user --map-auto --mount --

# piuparts makes device nodes in its root, which only root can.
if ((EUID == 0)); then
  phase piuparts unshare --mount --propagation private --
else
  echo "=== piuparts: left out, as it needs root to make device nodes in its root"
fi

rm -rf -- "$work"
[[ $(machine) == "$machine_before" ]] ||
  fail "the machine's packages or package configuration changed:"$'\n'"$(diff <(echo "$machine_before") <(machine) || true)"
echo "packages checked in ${SECONDS} s: ${*%%:*}"
