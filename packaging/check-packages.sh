#!/usr/bin/env bash
# Checks the Debian packages that `make deb` and `make deb-ARCH` built, given
# as ARCH:FOLDER:EMULATOR:TRIPLET (this machine's first, with neither
# emulator nor triplet; for another architecture, the emulator's command
# line and the GNU triplet whose libraries it runs with). What it checks:
# doc/developing.md, "Packages".
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# Root makes the namespace directly. A user is root of a user namespace for
# as long as it takes to mount the /tmp, then runs the check as itself again
# from a user namespace inside, as the tests and the builds expect.
# A checkout under /tmp is bound to its own path in the new /tmp: mount is
# given the folder by the magic link to its own working folder, which the
# new /tmp does not hide.
private_tmp='mount -t tmpfs -o mode=1777 check-packages-tmp /tmp &&
  case $PWD/ in /tmp/*) mkdir -p "$PWD" && mount --bind --no-canonicalize /proc/self/cwd "$PWD" ;; esac'
if [[ ${CHECK_PACKAGES_PRIVATE_TMP:-} != 1 ]]; then
  command -v unshare >/dev/null || fail "unshare is missing: apt-get install util-linux"
  if ((EUID == 0)); then
    exec unshare --mount --propagation private env CHECK_PACKAGES_PRIVATE_TMP=1 sh -c "$private_tmp"' &&
      exec bash packaging/check-packages.sh "$@"' sh "$@"
  fi
  exec unshare --map-root-user --mount sh -c "$private_tmp"' && uid=$1 gid=$2 && shift 2 &&
    exec unshare --map-user="$uid" --map-group="$gid" env CHECK_PACKAGES_PRIVATE_TMP=1 \
      bash packaging/check-packages.sh "$@"' sh "$(id -u)" "$(id -g)" "$@"
fi

# What is in the private /tmp, but for the checkout itself and the folders
# that lead to it.
in_tmp() {
  local path
  find /tmp -mindepth 1 -path "$PWD" -prune -o -print | while IFS= read -r path; do
    [[ $path == "$PWD" || $PWD == "$path"/* ]] || echo "$path"
  done
}

for tool in lintian:lintian hardening-check:devscripts dpkg-architecture:dpkg-dev file:file man:man-db; do
  command -v "${tool%:*}" >/dev/null || fail "${tool%:*} is missing: apt-get install ${tool#*:}"
done
[[ -z $(in_tmp) ]] || fail "the private /tmp is not empty at the start: $(in_tmp)"

sandbox=build/tests/cpu-monitor-sandbox
[[ -x $sandbox ]] || fail "$sandbox is missing: make check-packages builds it"
expected=$'CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\nvalue one received: 45'
version=$(dpkg-parsechangelog -S Version)
host_arch=$(dpkg --print-architecture)
package_files='./usr/bin/cpu-monitor ./usr/share/doc/cpu-monitor/changelog.gz ./usr/share/doc/cpu-monitor/copyright ./usr/share/man/man1/cpu-monitor.1.gz '

[[ ${1%%:*} == "$host_arch" ]] || fail "the first package must be this machine's, $host_arch"

# What must be as it was at the end: the machine's packages and
# architectures, and its dpkg and apt configuration.
machine() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
  find /etc/dpkg /etc/apt -type f -exec cksum {} + | sort
}
machine_before=$(machine)

# Everything scratch lives below the checkout, so that the sandbox, which
# has a /tmp of its own, reaches it.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT

elf_of() {
  case $1 in
    amd64) echo 'x86-64' ;;
    arm64) echo 'ARM aarch64' ;;
    armhf | armel) echo '32-bit LSB .*ARM, EABI5' ;;
    *) fail "no ELF machine known for $1" ;;
  esac
}

# Runs the command given in the sandbox with the demo readings and checks
# the three lines it prints.
check_lines() {
  local what=$1 got
  shift
  got=$("$sandbox" --temp 45300 --frequency 1800000 -- "$@") ||
    fail "$what exited with $? and printed:"$'\n'"$got"
  [[ $got == "$expected" ]] || fail "$what printed:"$'\n'"$got"
  echo "$what: the three lines are right"
}

# Lists a package's files, without the folders.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '
}

echo "=== lintian"
# lintian leaves scratch files behind; they go with the check's own folder.
mkdir "$work/lintian"
for package in "$@"; do
  IFS=: read -r arch folder _ <<<"$package"
  TMPDIR=$PWD/$work/lintian lintian --fail-on error,warning "$folder/cpu-monitor_${version}_$arch.changes" ||
    fail "lintian finds errors or warnings in $folder/cpu-monitor_${version}_$arch.changes"
done

# The sources alone, in a folder whose path holds a space, for the second
# build of each package.
copy="$work/second copy/cpu-monitor"
mkdir -p "$copy"
tar -c --exclude='./build*' --exclude=./.git --exclude=./.cache . | tar -x -C "$copy"

for package in "$@"; do
  IFS=: read -r arch folder qemu triplet <<<"$package"
  deb=$folder/cpu-monitor_${version}_$arch.deb
  dbgsym=$folder/cpu-monitor-dbgsym_${version}_$arch.deb
  echo "=== $deb"
  dpkg-deb -I "$deb"
  [[ $(files_of "$deb") == "$package_files" ]] || fail "$deb holds $(files_of "$deb")"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
  [[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "$deb depends on '$(dpkg-deb -f "$deb" Depends)', not on the C library alone"
  binary=$work/$arch/usr/bin/cpu-monitor
  dpkg-deb -x "$deb" "$work/$arch"
  file -L "$binary" | grep -q "$(elf_of "$arch")" || fail "the binary in $deb is not for $arch"
  # Control flow integrity is not among the flags that Debian 12 gives
  # every architecture.
  hardened=$(hardening-check --nocfprotection "$binary" 2>/dev/null) ||
    fail "the binary in $deb is not hardened:"$'\n'"$hardened"

  target=deb
  [[ $arch == "$host_arch" ]] || target=deb-$arch
  sleep 1
  # The suite ran in the first native build; this one is for the bytes.
  (umask 077 && DEB_BUILD_OPTIONS=nocheck make -C "$copy" "$target" >"$work/second-$arch.log" 2>&1) ||
    fail "the second build of $deb failed; its log:"$'\n'"$(cat "$work/second-$arch.log")"
  for built in "$deb" "$dbgsym"; do
    cmp "$built" "$copy/$built" || fail "$built and $copy/$built differ: the package is not reproducible"
  done
  echo "$deb and $(basename "$dbgsym"): the same bytes from another folder, later, under umask 077"

  emulator=()
  [[ -z $qemu ]] || read -r -a emulator <<<"$qemu -L /usr/$triplet"
  check_lines "$arch package${qemu:+ under $qemu}" ${emulator[@]+"${emulator[@]}"} "$binary"
  CPU_MONITOR_BINARY=$PWD/$binary CPU_MONITOR_EMULATOR=${emulator[*]} \
    ctest --test-dir build --output-on-failure -R '^(MonitorTest|ForeignWriterTest)\.' ||
    fail "the end-to-end tests fail on the binary in $deb"
done

# apt installs each package into a fresh copy of the Debian 12 root of its
# architecture, where only apt and dpkg run; the binary runs from outside,
# on the root's own C library, through the root's loader, under the emulator
# for another architecture. The sandbox is given the root by its path from
# the checkout ($4), as it hides a checkout's /tmp.
install_and_purge() {
  local deb=$1 arch=$2 qemu=$3 root=$4 name
  name=$(basename "$deb")
  cp "$deb" "$ROOT/build/"
  in_root() { chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive "$@"; }
  # The root as dpkg and apt leave it, less their own records and caches.
  tree() {
    (cd "$ROOT" && find . -xdev \( -path ./build -o -path ./var/log -o -path ./var/cache \
      -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune -o -printf '%p %y %m %U:%G\n' |
      sort)
  }
  local before
  before=$(tree)
  in_root apt-get install --yes --no-install-recommends "/build/$name" ||
    fail "apt-get cannot install $name into the Debian 12 root"
  [[ $(in_root dpkg-query -W -f '${db:Status-Abbrev}' "cpu-monitor:$arch") == 'ii ' ]] ||
    fail "apt-get did not install cpu-monitor:$arch"
  local command=() loader multiarch
  [[ -z $qemu ]] || read -r -a command <<<"$qemu"
  loader=$(readelf -l "$ROOT/usr/bin/cpu-monitor" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  [[ -n $loader && -f $ROOT$loader ]] || fail "the root has no loader '$loader' for cpu-monitor:$arch"
  command+=("$root$loader" --library-path "$root/lib/$multiarch")
  check_lines "cpu-monitor:$arch installed by apt" "${command[@]}" "$root/usr/bin/cpu-monitor"
  man -M "$ROOT/usr/share/man" -w cpu-monitor >/dev/null || fail "man does not find cpu-monitor in the root"
  in_root apt-get purge --yes "cpu-monitor:$arch" || fail "apt-get cannot purge cpu-monitor:$arch"
  if in_root dpkg-query -W "cpu-monitor:$arch" >/dev/null 2>&1; then
    fail "dpkg still knows cpu-monitor:$arch after the purge"
  fi
  local info
  info=$(find "$ROOT/var/lib/dpkg/info" -name 'cpu-monitor*')
  [[ -z $info ]] || fail "the purge left $info"
  [[ $(tree) == "$before" ]] ||
    fail "the purge did not leave the root as it was:"$'\n'"$(diff <(echo "$before") <(tree) || true)"
  echo "cpu-monitor:$arch: installed by apt, run, purged, nothing left"
}
export -f install_and_purge check_lines fail
export sandbox expected

for package in "$@"; do
  IFS=: read -r arch folder qemu _ <<<"$package"
  echo "=== apt install of $folder/cpu-monitor_${version}_$arch.deb"
  bash packaging/debian-root.sh run "$arch" "$work/apt-$arch" \
    bash -euc 'install_and_purge "$@"' sh "$folder/cpu-monitor_${version}_$arch.deb" "$arch" "$qemu" \
    "$work/apt-$arch/root"
done

rm -rf -- "$work"
left=$(in_tmp)
[[ -z $left ]] || fail "the check left in its /tmp:"$'\n'"$left"
[[ $(machine) == "$machine_before" ]] ||
  fail "the machine's packages or package configuration changed:"$'\n'"$(diff <(echo "$machine_before") <(machine) || true)"
echo "packages checked: ${*%%:*}"
