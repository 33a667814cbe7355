#!/usr/bin/env bash
# Checks the two Debian packages that `make deb` and `make deb-arm64` built:
# lintian finds no error; the arm64 one holds an AArch64 binary and runs
# under qemu-aarch64; the amd64 one installs, its manual page is found, its
# binary prints the right three lines in the sandbox and passes the
# end-to-end tests, and it removes cleanly. Needs root, for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

sandbox=build/tests/cpu-monitor-sandbox
expected=$'CPU temperature: 45 C\nCPU frequency: 1.800000 GHz\nvalue one received: 45'
version=$(sed -n 's/^project(cpu-monitor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
amd64=build-deb/cpu-monitor_${version}_amd64.deb
arm64=build-deb-arm64/cpu-monitor_${version}_arm64.deb
# Not under /tmp, which the sandbox hides behind a private one.
work=$(mktemp -d "$PWD/build/check-packages.XXXXXX")
trap 'rm -rf "$work"; dpkg -r cpu-monitor >/dev/null 2>&1 || true' EXIT

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# Runs a monitor command in the sandbox with the demo readings.
check_lines() {
  local what=$1
  shift
  local got
  got=$("$sandbox" --temp 45300 --frequency 1800000 -- "$@") ||
    fail "$what exited with $? and printed:"$'\n'"$got"
  [[ $got == "$expected" ]] || fail "$what printed:"$'\n'"$got"
  echo "$what: the three lines are right"
}

# Lists a package's files, without the folders.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '
}
package_files='./usr/bin/cpu-monitor ./usr/share/doc/cpu-monitor/changelog.gz ./usr/share/doc/cpu-monitor/copyright ./usr/share/man/man1/cpu-monitor.1.gz '

echo "=== lintian"
lintian --fail-on error "$amd64" "$arm64"

for package in "$amd64" "$arm64"; do
  [[ $(files_of "$package") == "$package_files" ]] ||
    fail "$package holds $(files_of "$package")"
done

echo "=== $arm64"
dpkg-deb -I "$arm64"
[[ $(dpkg-deb -f "$arm64" Architecture) == arm64 ]] || fail "$arm64 is not arm64"
dpkg-deb -x "$arm64" "$work/arm64"
file "$work/arm64/usr/bin/cpu-monitor" | grep -q 'ARM aarch64' || fail "the arm64 binary is not AArch64"
check_lines "arm64 package under qemu-aarch64" \
  qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/arm64/usr/bin/cpu-monitor"

echo "=== $amd64"
dpkg-deb -I "$amd64"
[[ $(dpkg-deb -f "$amd64" Architecture) == amd64 ]] || fail "$amd64 is not amd64"
# The Depends set from the binary's symbol versions agrees with what
# dpkg-shlibdeps finds for the native binary.
mkdir -p "$work/shlibs/debian"
printf 'Source: cpu-monitor\n\nPackage: cpu-monitor\nArchitecture: any\n' >"$work/shlibs/debian/control"
dpkg-deb -x "$amd64" "$work/amd64"
shlibdeps=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$work/amd64/usr/bin/cpu-monitor" 2>/dev/null)
[[ $shlibdeps == "shlibs:Depends=$(dpkg-deb -f "$amd64" Depends)" ]] ||
  fail "Depends is '$(dpkg-deb -f "$amd64" Depends)', dpkg-shlibdeps says '$shlibdeps'"

had_node=no
[[ -e /tmp/pipeOne || -L /tmp/pipeOne ]] && had_node=yes
dpkg -i "$amd64"
[[ $had_node == yes || ! (-e /tmp/pipeOne || -L /tmp/pipeOne) ]] || fail "installing created /tmp/pipeOne"
man -w cpu-monitor || fail "man does not find cpu-monitor"
check_lines "installed /usr/bin/cpu-monitor" /usr/bin/cpu-monitor
CPU_MONITOR_BINARY=/usr/bin/cpu-monitor ctest --test-dir build --output-on-failure \
  -R '^(MonitorTest|ForeignWriterTest)\.'
dpkg -r cpu-monitor
[[ ! -e /usr/bin/cpu-monitor ]] || fail "removing left /usr/bin/cpu-monitor"
echo "packages checked"
