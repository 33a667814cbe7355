#!/usr/bin/env bash
# Checks the Debian packages that `make deb` and `make deb-ARCH` built, given
# as ARCH:FOLDER:EMULATOR:TRIPLET (this machine's first, with neither
# emulator nor triplet; for another architecture, the emulator's command
# line and the GNU triplet whose libraries it runs with). What it checks,
# and with which of Debian's tools: doc/developing.md, "Packages".
set -euo pipefail
# The packages are built by their own tools alone (packaging/build-deb.sh).
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
cd "$(dirname "$0")/.."

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# Each phase runs with a /tmp of its own, which must be empty at its start
# and at its end, so that other runs on the machine can neither fail it nor
# hide what it leaves. A checkout under /tmp is bound to its own path in the
# new /tmp: mount is given the folder by the magic link to its own working
# folder, which the new /tmp does not hide.
private_tmp='mount -t tmpfs -o mode=1777 check-packages-tmp /tmp &&
  case $PWD/ in /tmp/*) mkdir -p "$PWD" && mount --bind --no-canonicalize /proc/self/cwd "$PWD" ;; esac'

# What is in the private /tmp, but for the checkout itself and the folders
# that lead to it.
in_tmp() {
  local path
  find /tmp -mindepth 1 -path "$PWD" -prune -o -print | while IFS= read -r path; do
    [[ $path == "$PWD" || $PWD == "$path"/* ]] || echo "$path"
  done
}

expected=$'CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\nvalue one received: 45'
version=$(dpkg-parsechangelog -S Version)
host_arch=$(dpkg --print-architecture)
package_files='./usr/bin/cpu-monitor ./usr/share/doc/cpu-monitor/changelog.gz ./usr/share/doc/cpu-monitor/copyright ./usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf ./usr/share/man/man1/cpu-monitor.1.gz '
example=doc/examples/tmpfiles.d/cpu-monitor.conf

# The checks that need no root: lintian, the packages' contents, the
# binaries, the end-to-end tests against them, and reprotest.
checks() {
  local work=$1 source=$2
  shift 2
  [[ -f build/CTestTestfile.cmake ]] || fail "build/ has no tests: make check-packages builds them"

  echo "=== lintian"
  # lintian leaves scratch files behind; they go with the check's own folder.
  mkdir "$work/lintian"
  for package in "$@"; do
    IFS=: read -r arch folder _ <<<"$package"
    TMPDIR=$PWD/$work/lintian lintian --fail-on error,warning "$folder/cpu-monitor_${version}_$arch.changes" ||
      fail "lintian finds errors or warnings in $folder/cpu-monitor_${version}_$arch.changes"
  done

  for package in "$@"; do
    IFS=: read -r arch folder qemu triplet <<<"$package"
    deb=$folder/cpu-monitor_${version}_$arch.deb
    echo "=== $deb"
    dpkg-deb -I "$deb"
    [[ $(files_of "$deb") == "$package_files" ]] || fail "$deb holds $(files_of "$deb")"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
    [[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
      fail "$deb depends on '$(dpkg-deb -f "$deb" Depends)', not on the C library alone"
    dpkg-deb -x "$deb" "$work/$arch"
    cmp "$work/$arch/usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf" "$example" ||
      fail "the tmpfiles.d example in $deb is not $example"
    binary=$work/$arch/usr/bin/cpu-monitor
    file -L "$binary" | grep -q "$(elf_of "$arch")" || fail "the binary in $deb is not for $arch"
    # Control flow integrity is not among the flags that Debian 12 gives
    # every architecture.
    hardened=$(hardening-check --nocfprotection "$binary" 2>/dev/null) ||
      fail "the binary in $deb is not hardened:"$'\n'"$hardened"
    emulator=()
    [[ -z $qemu ]] || read -r -a emulator <<<"$qemu -L /usr/$triplet"
    check_lines "$arch package${qemu:+ under $qemu}" ${emulator[@]+"${emulator[@]}"} "$binary"
    # Every case runs: one that skipped would have checked nothing of the
    # package, but for those that cannot run here by design (valgrind under
    # an emulator, a second user without root).
    CPU_MONITOR_BINARY=$PWD/$binary CPU_MONITOR_EMULATOR=${emulator[*]} \
      ctest --test-dir build --output-on-failure -R '^(MonitorTest|ForeignWriterTest)\.' \
      --output-junit "$PWD/$work/end-to-end-$arch.xml" ||
      fail "the end-to-end tests fail on the binary in $deb"
    SKIPS_ALLOWED='MonitorTest\.(RunLeavesNoErrorLeakOrDescriptorBehind|AnotherUsersRunDependsOnWhoMadeTheNode)' \
      sh tests/check_skips.sh --gate "$work/end-to-end-$arch.xml" ||
      fail "end-to-end tests did not run on the binary in $deb"
  done

  # Two builds of this machine's package, under other paths, umasks, homes,
  # locales, time zones and environments, must give the same bytes, and the
  # same as the package checked; the suite ran in the first build. A file
  # system of reordered entries (+fileordering) needs FUSE.
  # dpkg-buildflags maps out of the binaries only a build path without a
  # space or other unusual character, which the checkout's may have: the
  # builds are made below the private /tmp, as `make deb` makes its own.
  echo "=== reprotest"
  local deb=build-deb/cpu-monitor_${version}_$host_arch.deb
  mkdir /tmp/reprotest-sources
  cp -a "$source" /tmp/reprotest-sources/
  DEB_BUILD_OPTIONS=nocheck TMPDIR=/tmp reprotest --store-dir="$work/reprotest" \
    --vary=-all,+build_path,+umask,+home,+locales,+timezone,+environment \
    -c 'dpkg-buildpackage -b -us -uc --no-sign' /tmp/reprotest-sources/cpu-monitor '../*.deb' -- null ||
    fail "reprotest: $deb is not reproducible"
  rm -rf /tmp/reprotest-sources
  cmp "$deb" "$work/reprotest/control/$(basename "$deb")" ||
    fail "reprotest's build of $deb is not the package checked"
}

elf_of() {
  case $1 in
    amd64) echo 'x86-64' ;;
    arm64) echo 'ARM aarch64' ;;
    armhf | armel) echo '32-bit LSB .*ARM, EABI5' ;;
    *) fail "no ELF machine known for $1" ;;
  esac
}

# Runs the command given with the demo readings staged and checks the three
# lines it prints.
check_lines() {
  local what=$1 got
  shift
  got=$(sh tests/run-staged.sh --temp 45300 --frequency 1800000 -- "$@") ||
    fail "$what exited with $? and printed:"$'\n'"$got"
  [[ $got == "$expected" ]] || fail "$what printed:"$'\n'"$got"
  echo "$what: the three lines are right"
}

# Lists a package's files, without the folders.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '
}

# A binfmt_misc of this user namespace's own (Linux 6.7 and later have
# one), which leaves the machine's as it was, runs the ARM programs of every
# root under that root's /usr/bin/qemu-ARCH; the parallel autopkgtests
# share it, so each entry is registered once, here.
register_qemu() {
  local package arch entry registered=' '
  for package in "$@"; do
    arch=${package%%:*}
    [[ $arch != "$host_arch" ]] || continue
    if [[ $registered == ' ' ]]; then
      mount -t binfmt_misc cpu-monitor-binfmt /proc/sys/fs/binfmt_misc ||
        fail "cannot mount a binfmt_misc of this user namespace's own, to run $arch programs under qemu-user: Linux 6.7 and later have one"
    fi
    entry=$(binfmt_of "$arch")
    [[ $registered == *" $entry "* ]] && continue
    echo "$entry" >/proc/sys/fs/binfmt_misc/register || fail "binfmt_misc takes no entry for $arch"
    registered+="$entry "
  done
}

# What qemu-user's binfmt_misc entry recognises: the ELF header of a 64-bit
# or a 32-bit ARM executable.
binfmt_of() {
  case $1 in
    arm64) echo ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64:' ;;
    armhf | armel) echo ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm:' ;;
  esac
}

# autopkgtest installs the package into a fresh copy of the Debian 12 test
# root and runs debian/tests there, with autopkgtest's chroot server: a root
# on a file system of its own, which bwrap needs. Another architecture's
# package is installed by multiarch and its programs run under the root's
# own qemu-user, registered with a binfmt_misc of the phase's user
# namespace (register_qemu).
autopkgtest_in_root() {
  local deb=$1 arch=$2 source=$3 out=$4
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  mount --rbind /sys "$ROOT/sys"
  if [[ $arch != "$(dpkg --print-architecture)" ]]; then
    chroot "$ROOT" sh -c "dpkg --add-architecture $arch && apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -qq --no-install-recommends qemu-user >/dev/null" ||
      fail "cannot give the test root $arch and qemu-user"
  else
    chroot "$ROOT" apt-get update -qq || fail "apt-get update fails in the test root"
  fi
  autopkgtest -B -o "$out" "$deb" "$source/" -- chroot "$ROOT" ||
    fail "autopkgtest fails on $deb; its summary:"$'\n'"$(cat "$out/summary" 2>/dev/null)"
}

# piuparts installs the package into a fresh copy of the test root, with
# its dependencies, purges it, and fails on anything left or changed. For
# another architecture, the root gets that architecture and its C library
# first, since apt will not remove a C library that it counts as essential.
piuparts_of() {
  local deb=$1 arch=$2 work=$3 tarball=$4 scripts=()
  if [[ $arch != "$host_arch" ]]; then
    mkdir -p "$work/piuparts-scripts-$arch"
    printf '#!/bin/sh\nset -e\ndpkg --add-architecture %s\n' "$arch" \
      >"$work/piuparts-scripts-$arch/post_chroot_unpack_architecture"
    printf '#!/bin/sh\nset -e\napt-get install -y --no-install-recommends libc6:%s\n' "$arch" \
      >"$work/piuparts-scripts-$arch/post_setup_c_library"
    chmod +x "$work/piuparts-scripts-$arch"/*
    scripts=(--scriptsdir="$work/piuparts-scripts-$arch")
  fi
  piuparts --distribution=bookworm --basetgz="$tarball" --keep-sources-list --no-upgrade-test \
    ${scripts[@]+"${scripts[@]}"} --log-file="$work/piuparts-$arch.log" "$deb" </dev/null >/dev/null ||
    fail "piuparts fails on $deb; its log's end:"$'\n'"$(tail -n 40 "$work/piuparts-$arch.log")"
  echo "$deb: piuparts installed and purged it, nothing left"
}

# Runs the command given for every package at once, each on its own log,
# and shows the logs in the packages' order: on two cores, most of the time
# of autopkgtest and piuparts is spent waiting for apt, dpkg and the
# network. Fails after the last if any failed.
for_each_package() {
  local logs=$1 pids=() failed=() i=0 package
  shift
  local command=()
  while [[ $1 != -- ]]; do
    command+=("$1")
    shift
  done
  shift
  trap 'kill ${pids[*]} 2>/dev/null || true' EXIT
  for package in "$@"; do
    "${command[@]}" "$package" >"$logs.$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  i=0
  for package in "$@"; do
    if ! wait "${pids[$i]}"; then
      failed+=("${package%%:*}")
    fi
    cat "$logs.$i"
    rm -f -- "$logs.$i"
    i=$((i + 1))
  done
  trap - EXIT
  ((${#failed[@]} == 0)) || fail "$(basename "$logs") failed for: ${failed[*]}"
}

autopkgtest_of() {
  local arch folder deb
  IFS=: read -r arch folder _ <<<"$3"
  deb=$folder/cpu-monitor_${version}_$arch.deb
  echo "=== autopkgtest of $deb"
  bash packaging/debian-root.sh run test "$1/autopkgtest-$arch" \
    bash -euc 'autopkgtest_in_root "$@"' sh "$deb" "$arch" "$2" "$1/autopkgtest-$arch/out"
}

phase=${CHECK_PACKAGES_PHASE:-}
if [[ -n $phase ]]; then
  work=$1 source=$2
  shift 2
  [[ -z $(in_tmp) ]] || fail "the private /tmp is not empty at the start: $(in_tmp)"
  case $phase in
    checks) checks "$work" "$source" "$@" ;;
    autopkgtest)
      # autopkgtest splits a path at its spaces, and a checkout's path may
      # have one: the phase works in the checkout bound below its /tmp.
      mkdir /tmp/checkout
      mount --bind . /tmp/checkout
      cd /tmp/checkout
      register_qemu "$@"
      export -f autopkgtest_in_root fail
      for_each_package "$work/autopkgtest" autopkgtest_of "$work" "$source" -- "$@"
      ;;
    piuparts)
      tarball=$(bash packaging/debian-root.sh path test)
      piuparts_package() {
        local arch folder
        IFS=: read -r arch folder _ <<<"$1"
        echo "=== piuparts of $folder/cpu-monitor_${version}_$arch.deb"
        piuparts_of "$folder/cpu-monitor_${version}_$arch.deb" "$arch" "$work" "$tarball"
      }
      for_each_package "$work/piuparts" piuparts_package -- "$@"
      ;;
    *) fail "no phase $phase" ;;
  esac
  left=$(in_tmp)
  [[ -z $left ]] || fail "the $phase phase left in its /tmp:"$'\n'"$left"
  exit 0
fi

for tool in lintian:lintian hardening-check:devscripts dpkg-architecture:dpkg-dev file:file \
  bwrap:bubblewrap reprotest:reprotest autopkgtest:autopkgtest unshare:util-linux; do
  command -v "${tool%:*}" >/dev/null || fail "${tool%:*} is missing: apt-get install ${tool#*:}"
done
((EUID != 0)) || command -v piuparts >/dev/null || fail "piuparts is missing: apt-get install piuparts"
[[ ${1%%:*} == "$host_arch" ]] || fail "the first package must be this machine's, $host_arch"

# What must be as it was at the end: the machine's packages and
# architectures, and its dpkg and apt configuration.
machine() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
  find /etc/dpkg /etc/apt -type f -exec cksum {} + | sort
}
machine_before=$(machine)

# Everything scratch lives below the checkout, out of the phases' /tmp.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
# The sources alone, for reprotest and autopkgtest.
source=$work/source/cpu-monitor
mkdir -p "$source"
tar -c --exclude='./build*' --exclude=./.git --exclude=./.cache --exclude='./obj-*' . | tar -x -C "$source"

# Root makes the namespaces directly. A user is root of a user namespace for
# as long as it takes to mount the /tmp, then runs the checks as itself
# again from a user namespace inside, as the tests and the builds expect.
echo "=== checks, at ${SECONDS} s"
if ((EUID == 0)); then
  unshare --mount --propagation private env CHECK_PACKAGES_PHASE=checks sh -c "$private_tmp"' &&
    exec bash packaging/check-packages.sh "$@"' sh "$work" "$source" "$@"
else
  unshare --map-root-user --mount sh -c "$private_tmp"' && uid=$1 gid=$2 && shift 2 &&
    exec unshare --map-user="$uid" --map-group="$gid" env CHECK_PACKAGES_PHASE=checks \
      bash packaging/check-packages.sh "$@"' sh "$(id -u)" "$(id -g)" "$work" "$source" "$@"
fi

# autopkgtest runs as root of a user namespace that maps subordinate ids
# too, since the packages it installs own files of other users, and which
# can have a binfmt_misc of its own. Root, who has no subordinate ids, is
# given some in a mount namespace of the check's own.
echo "=== autopkgtest, at ${SECONDS} s"
user=$(id -un)
if ((EUID == 0)); then
  printf 'root:100000:65536\n' >"$work/subids"
  with_subids=(unshare --mount --propagation private sh -c
    'mount --bind "$0" /etc/subuid && mount --bind "$0" /etc/subgid && exec "$@"' "$work/subids")
else
  for file in /etc/subuid /etc/subgid; do
    grep -qs "^\($user\|$EUID\):" "$file" ||
      fail "$file gives $user no subordinate ids, which autopkgtest's root needs; as root, run: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
  done
  with_subids=()
fi
${with_subids[@]+"${with_subids[@]}"} unshare --user --map-root-user --map-auto --mount \
  env CHECK_PACKAGES_PHASE=autopkgtest sh -c "$private_tmp"' && exec bash packaging/check-packages.sh "$@"' \
  sh "$work" "$source" "$@"

# piuparts makes device nodes in its root, which only root can.
echo "=== piuparts, at ${SECONDS} s"
if ((EUID == 0)); then
  unshare --mount --propagation private env CHECK_PACKAGES_PHASE=piuparts sh -c "$private_tmp"' &&
    exec bash packaging/check-packages.sh "$@"' sh "$work" "$source" "$@"
else
  echo "=== piuparts: left out, as it needs root to make device nodes in its root"
fi

rm -rf -- "$work"
[[ $(machine) == "$machine_before" ]] ||
  fail "the machine's packages or package configuration changed:"$'\n'"$(diff <(echo "$machine_before") <(machine) || true)"
echo "packages checked in ${SECONDS} s: ${*%%:*}"
