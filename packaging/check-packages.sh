#!/usr/bin/env bash
# Checks the Debian packages that `make deb` and `make deb-ARCH` built, given
# as ARCH:FOLDER:EMULATOR (the emulator's command line, empty for this
# machine's own, which comes first):
# - lintian finds neither an error nor a warning;
# - each holds the four files, for its architecture;
# - a second build from a copy of the sources in another folder, later and
#   under umask 077, gives the same bytes;
# - its binary prints the right three lines in the sandbox, under the
#   emulator for another architecture, and passes the end-to-end tests;
# - the native one installs into a throw-away root, where its manual page
#   is found and its binary passes the end-to-end tests, and removes cleanly.
#   That install has a dpkg database, log and path filters of its own: the
#   machine's dpkg log is not written, and path-exclude lines in the
#   machine's dpkg configuration (as slim images have) do not apply.
# The machine is left as it was found: nothing of the project's tools left
# in /tmp, /tmp/pipeOne untouched, no installed package changed.
set -euo pipefail
cd "$(dirname "$0")/.."

sandbox=build/tests/cpu-monitor-sandbox
expected=$'CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\nvalue one received: 45'
version=$(sed -n 's/^project(cpu-monitor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
host_arch=$(dpkg --print-architecture)
package_files='./usr/bin/cpu-monitor ./usr/share/doc/cpu-monitor/changelog.gz ./usr/share/doc/cpu-monitor/copyright ./usr/share/man/man1/cpu-monitor.1.gz '

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

[[ ${1%%:*} == "$host_arch" ]] || fail "the first package must be this machine's, $host_arch"

# Everything scratch lives below the checkout, named relative to it so that
# the sandbox reaches it wherever the checkout is; lintian's scratch files
# go there too.
work=$(mktemp -d build/check-packages.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/tmp"

# What the project's tools may make in /tmp; other processes may change
# the rest of it while the check runs.
ours_in_tmp() {
  find /tmp -maxdepth 1 \( -name 'cpu-monitor-*' -o -name pipeOne \) -printf '%f %i %m %y\n' | sort
}
tmp_before=$(ours_in_tmp)
packages_before=$(dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\n')

elf_of() {
  case $1 in
    amd64) echo 'x86-64' ;;
    arm64) echo 'ARM aarch64' ;;
    armhf) echo '32-bit LSB .*ARM, EABI5' ;;
  esac
}

# Runs the monitor at $2 in the sandbox with the demo readings, under the
# emulator $3 (words at spaces; empty for none).
check_lines() {
  local what=$1 got
  got=$(CPU_MONITOR_BINARY=$2 CPU_MONITOR_EMULATOR=$3 "$sandbox" --temp 45300 --frequency 1800000) ||
    fail "$what exited with $? and printed:"$'\n'"$got"
  [[ $got == "$expected" ]] || fail "$what printed:"$'\n'"$got"
  echo "$what: the three lines are right"
}

# Lists a package's files, without the folders.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '
}

debs=()
for package in "$@"; do
  IFS=: read -r arch folder _ <<<"$package"
  debs+=("$folder/cpu-monitor_${version}_${arch}.deb")
done

echo "=== lintian"
TMPDIR=$PWD/$work/tmp lintian --fail-on error,warning "${debs[@]}"

# The sources alone, in a folder whose path holds a space, for the second
# build of each package.
copy="$work/second copy/cpu-monitor"
mkdir -p "$copy"
tar -c --exclude='./build*' --exclude=./.git . | tar -x -C "$copy"

for package in "$@"; do
  IFS=: read -r arch folder emulator <<<"$package"
  deb=$folder/cpu-monitor_${version}_${arch}.deb
  echo "=== $deb"
  dpkg-deb -I "$deb"
  [[ $(files_of "$deb") == "$package_files" ]] || fail "$deb holds $(files_of "$deb")"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
  dpkg-deb -x "$deb" "$work/$arch"
  file -L "$work/$arch/usr/bin/cpu-monitor" | grep -q "$(elf_of "$arch")" ||
    fail "the binary in $deb is not for $arch"

  target=deb
  [[ $arch == "$host_arch" ]] || target=deb-$arch
  sleep 1
  (umask 077 && make -C "$copy" "$target" >"$work/second-$arch.log" 2>&1) ||
    fail "the second build of $deb failed; its log:"$'\n'"$(cat "$work/second-$arch.log")"
  second=$copy/$deb
  cmp "$deb" "$second" || fail "$deb and $second differ: the package is not reproducible"
  echo "$deb: the same bytes from another folder, later, under umask 077"

  check_lines "$arch package${emulator:+ under $emulator}" "$work/$arch/usr/bin/cpu-monitor" "$emulator"
  if [[ $arch != "$host_arch" ]]; then
    # The end-to-end cases, this machine's build of them, run the packaged
    # binary through the emulator; the installed native one gets them below.
    CPU_MONITOR_BINARY=$PWD/$work/$arch/usr/bin/cpu-monitor CPU_MONITOR_EMULATOR=$emulator \
      ctest --test-dir build --output-on-failure -R '^(MonitorTest|ForeignWriterTest)\.' ||
      fail "the end-to-end tests fail on the binary in $deb"
  fi
done

echo "=== ${debs[0]} installed"
# The native package's Depends, set from the binary's symbol versions,
# agrees with what dpkg-shlibdeps finds.
mkdir -p "$work/shlibs/debian"
printf 'Source: cpu-monitor\n\nPackage: cpu-monitor\nArchitecture: any\n' >"$work/shlibs/debian/control"
shlibdeps=$(cd "$work/shlibs" && dpkg-shlibdeps -O "../$host_arch/usr/bin/cpu-monitor" 2>/dev/null)
[[ $shlibdeps == "shlibs:Depends=$(dpkg-deb -f "${debs[0]}" Depends)" ]] ||
  fail "Depends is '$(dpkg-deb -f "${debs[0]}" Depends)', dpkg-shlibdeps says '$shlibdeps'"

# A root of its own, with an empty package database and a log of its own:
# the machine's own packages, its dpkg log, and any copy of the monitor
# installed on it are not touched. The machine's dpkg configuration is read
# all the same; the last path filter wins, so every path is taken back in.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
throwaway_dpkg() {
  dpkg --root="$root" --admindir="$root/var/lib/dpkg" --log="$work/dpkg.log" \
    --path-include='*' "$@"
}
throwaway_dpkg --force-depends -i "${debs[0]}"
man -M "$root/usr/share/man" -w cpu-monitor || fail "man does not find cpu-monitor"
check_lines "installed cpu-monitor" "$root/usr/bin/cpu-monitor" ""
CPU_MONITOR_BINARY=$PWD/$root/usr/bin/cpu-monitor ctest --test-dir build --output-on-failure \
  -R '^(MonitorTest|ForeignWriterTest)\.'
throwaway_dpkg -r cpu-monitor
[[ ! -e $root/usr/bin/cpu-monitor ]] || fail "removing left /usr/bin/cpu-monitor"

rm -rf -- "$work"
[[ $(ours_in_tmp) == "$tmp_before" ]] ||
  fail "/tmp changed:"$'\n'"$(diff <(echo "$tmp_before") <(ours_in_tmp) || true)"
[[ $(dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\n') == "$packages_before" ]] ||
  fail "the installed packages changed"
echo "packages checked"
