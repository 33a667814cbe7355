#!/usr/bin/env bash
# The monitor, its package and its suite on the board's own kernel: boots
# Debian's kernel for ARCH on QEMU's model of its Raspberry Pi, with and
# without a CPU clock in the device tree, prints each check as the guest
# makes it, and closes with "N passed, M failed". What it checks, what it
# fetches and keeps, and what it costs: doc/developing.md, "Architectures and boards".
#
# Usage: test-board.sh ARCH BUILD STATIC_BUILD DEB
#   BUILD holds the monitor and the test binaries for ARCH, STATIC_BUILD its
#   static monitor, DEB is its package. BOARD_TIMEOUT (300) is how many
#   seconds a boot may take, from start to power-off.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "test-board: $*" >&2
  exit 1
}

(($# == 4)) || fail "usage: test-board.sh ARCH BUILD STATIC_BUILD DEB"
arch=$1 build=$2 static_build=$3 deb=$4
timeout_seconds=${BOARD_TIMEOUT:-300}
processor=$(awk -v arch="$arch" '$1 == arch { print $3 }' cmake/architectures.txt)

# Per board: the kernel's meta package, QEMU and its model, the model's
# memory, the device tree in the kernel package, the CPU's nominal clock,
# and what the model needs changed in the device tree for every boot.
read -r kernel_package qemu machine memory device_tree rate board_fix < <(awk -v arch="$arch" '$1 == arch { $1 = ""; print }' <<'EOF'
arm64 linux-image-arm64 qemu-system-aarch64 raspi3b 1G broadcom/bcm2837-rpi-3-b.dtb 1200000000
armhf linux-image-armmp qemu-system-arm raspi2b 1G bcm2836-rpi-2-b.dtb 900000000
armel linux-image-rpi qemu-system-arm raspi0 512M bcm2835-rpi-zero.dtb 1000000000 tests/board/raspi0.dtsi
EOF
) || fail "no board for $arch: arm64, armhf or armel"
for tool in "$qemu" dtc fdtget cpio gzip apt-get dpkg-deb flock; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: apt-get install qemu-system-arm device-tree-compiler cpio"
done
for file in "$build/cpu-monitor" "$build/tests/main_test" "$static_build/cpu-monitor" "$deb"; do
  [[ -f $file ]] || fail "$file is missing; make test-board-$arch builds it"
done
out=$PWD/build-board-$arch
mkdir -p "$out"

# --- Fetch -----------------------------------------------------------------
cache=${XDG_CACHE_HOME:-${HOME:?is not set, nor XDG_CACHE_HOME: the downloads need a folder to be kept in}/.cache}/cpu-monitor/board-$arch
{ mkdir -p "$cache" 2>/dev/null && [[ -w $cache ]]; } ||
  fail "cannot write $cache, where the downloads are kept: set XDG_CACHE_HOME to a folder of your own"
# Another run for the same architecture, from any clone, waits here rather
# than fetch into the same folder.
exec {lock}>"$cache/lock"
flock "$lock"
apt_state=$cache/apt
# apt with a state of its own, which reads only the machine's sources.
apt_options=(
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::State::Status=$apt_state/status"
  -o "Dir::Cache=$apt_state/cache" -o APT::Sandbox::User=root
)
# What the guest runs on besides the kernel: busybox, the libraries of the
# monitor and its suite, bubblewrap, which the suite runs the monitor in,
# and util-linux for the setpriv that a run as another user goes through.
packages=(busybox-static libc6 libstdc++6 libgcc-s1 bubblewrap util-linux)
# The packages, and the names fetched (the kernel's resolved from its meta
# package, the packages' libraries from their dependencies), are kept
# together; apt's lists are needed only to fetch them.
debs=$cache/debs
names=$debs/names
cached() {
  [[ -s $names ]] || return 1
  local name
  # A cache from before a package was added lacks it.
  for name in "${packages[@]}"; do
    grep -qxF "$name" "$names" || return 1
  done
  while read -r name; do
    compgen -G "$debs/${name}_*.deb" >/dev/null || return 1
  done <"$names"
}
if cached; then
  echo "=== packages for $arch: all in $debs, nothing fetched"
else
  echo "=== fetching Debian's lists of packages for $arch, with the sources this machine has"
  rm -rf "$apt_state" "$debs.new"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$debs.new"
  : >"$apt_state/status"
  # A list that cannot be fetched fails here, not as a missing package later.
  apt-get "${apt_options[@]}" -q --error-on=any update || fail "apt-get update for $arch failed"
  kernel=$(apt-cache "${apt_options[@]}" depends "$kernel_package" |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1) || true
  [[ -n $kernel ]] || fail "cannot fetch $kernel_package: apt finds no kernel it depends on"
  # Each package with what it depends on, down to the C library: the guest
  # has no dpkg to resolve them, and bwrap its shared libraries to load.
  # Names in angle brackets are virtual, which the real ones provide.
  closure=$(apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${packages[@]}") ||
    fail "apt finds no dependencies of ${packages[*]}"
  { printf '%s\n' "$kernel" "${packages[@]}" && grep -v '^[ <]' <<<"$closure"; } |
    awk '!seen[$0]++' >"$debs.new/names"
  mapfile -t wanted <"$debs.new/names"
  # Each line: 'URI' FILE SIZE HASH.
  size=$(apt-get "${apt_options[@]}" download --print-uris "${wanted[@]}" | awk '{ n += $3 } END { printf "%.1f MB", n / 1e6 }')
  echo "=== fetching ${#wanted[@]} packages, $size, into $debs: ${wanted[*]}"
  (cd "$debs.new" && apt-get "${apt_options[@]}" -q download "${wanted[@]}") ||
    fail "cannot fetch the packages for $arch"
  rm -rf "$debs" "$apt_state"
  mv "$debs.new" "$debs"
  echo "kept: $(du -sh "$debs" | cut -f 1)"
fi
deb_of() { compgen -G "$debs/${1}_*.deb" | head -n 1; }
kernel=$(head -n 1 "$names")
echo "kernel package: $(basename "$(deb_of "$kernel")")"

# --- The kernel, its modules and its device trees ---------------------------
# Modules, in the order they load: the thermal sensor, the frequency, the
# watchdog (without which the power-off leaves QEMU running), and the
# overlay file system that one end-to-end case mounts. A kernel that has one
# built in needs nothing loaded.
modules=(bcm2835_thermal cpufreq-dt bcm2835_wdt overlay)
rm -rf "$out/kernel" "$out/root"
mkdir -p "$out/kernel"
# Only what the boots use comes out of the kernel's package, not its 350 MB.
any_module=$(IFS='|' && echo "${modules[*]}")
mapfile -t wanted < <(dpkg-deb --fsys-tarfile "$(deb_of "$kernel")" | tar -t |
  grep -E "^\./(boot/vmlinuz-.*|usr/lib/linux-image-[^/]*/$device_tree|lib/modules/[^/]*/modules\.builtin|lib/modules/.*/($any_module)\.ko)$")
((${#wanted[@]} > 0)) || fail "$kernel holds none of the files the boots need"
dpkg-deb --fsys-tarfile "$(deb_of "$kernel")" | tar -x -C "$out/kernel" "${wanted[@]}"
# kernel_file NAME PATTERN: the one file of the kernel's package that the
# pattern matches.
kernel_file() {
  compgen -G "$out/kernel/$2" | head -n 1 | grep . || fail "$kernel holds no $1"
}
vmlinuz=$(kernel_file "kernel image under /boot" "boot/vmlinuz-*")
stock_dtb=$(kernel_file "device tree $device_tree" "usr/lib/linux-image-*/$device_tree")
builtin=$(kernel_file modules.builtin "lib/modules/*/modules.builtin")
# The board's own device tree, with what QEMU's model needs for any boot,
# then the same with the CPU clock.
dtc -q -I dtb -O dts "$stock_dtb" | cat - ${board_fix:+"$board_fix"} | dtc -q -I dts -O dtb -o "$out/stock.dtb" ||
  fail "${board_fix:-the device tree} does not fit $device_tree"
cpus=$(fdtget -l "$out/stock.dtb" /cpus | grep '^cpu@') ||
  fail "$device_tree names no CPU under /cpus"
{
  dtc -q -I dtb -O dts "$out/stock.dtb"
  sed "s/@RATE@/$rate/g" tests/board/cpufreq.dtsi
  for cpu in $cpus; do
    echo "&{/cpus/$cpu} { clocks = <&board_test_cpu_clock>; operating-points-v2 = <&board_test_cpu_opp>; };"
  done
} | dtc -q -I dts -O dtb -o "$out/cpufreq.dtb" || fail "the CPU clock does not fit $device_tree"

# --- The initramfs ------------------------------------------------------------
root=$out/root
opt=$root/opt/cpu-monitor
mkdir -p "$root"/{bin,dev,etc,proc,run,sys,tmp,lib/modules/board} "$opt/tests"
chmod 1777 "$root/tmp"
order=0
for module in "${modules[@]}"; do
  found=$(find "$out/kernel/lib/modules" -name "$module.ko" | head -n 1)
  if [[ -n $found ]]; then
    # The guest loads them in the order of their names.
    cp "$found" "$root/lib/modules/board/$((order += 1))-$module.ko"
  elif grep -q "/$module\.ko$" "$builtin"; then
    echo "built into $kernel: $module"
  else
    fail "$kernel has no module $module.ko, nor has it built in"
  fi
done
while read -r name; do
  dpkg-deb -x "$(deb_of "$name")" "$root"
done < <(tail -n +2 "$names")
# Nothing more is read of the kept packages.
exec {lock}>&-
rm -rf "${root:?}/usr/share" "$root"/usr/lib/*/gconv
[[ -x $root/bin/busybox ]] || fail "busybox-static holds no /bin/busybox"
[[ -x $root/usr/bin/bwrap ]] || fail "bubblewrap holds no /usr/bin/bwrap"
install -m 0755 tests/board/init "$root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '/bin/sh\n' >"$root/etc/shells"

cp "$build/cpu-monitor" "$opt/cpu-monitor"
cp "$static_build/cpu-monitor" "$opt/cpu-monitor-static"
cp "$deb" "$opt/cpu-monitor.deb"
cp tests/run-staged.sh tests/staged-readings.txt "$opt/"
cp "$build"/tests/*_test "$opt/tests/"
# The cases that may not run on a board, and on a 32-bit one, as extended
# regular expressions of their whole names.
where=board
[[ $processor == arm ]] && where='board|board-32bit'
awk -v where="^($where)\$" '$1 ~ where { print $2 }' tests/skips-allowed.txt >"$opt/left-out"
echo "left out of the suite on the board ($where in tests/skips-allowed.txt): $(paste -s -d ' ' "$opt/left-out")"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out/initrd.gz"

# --- Boots -------------------------------------------------------------------
passed=0 failed=0
boot() {
  local mode=$1 log=$out/boot-$1.log status=0
  echo "=== booting $kernel on $machine, BOARD_MODE=$mode"
  # The console holds the kernel's every message until the guest's init
  # quiets it, from the first (earlycon, before the serial driver starts),
  # and oops=panic makes any oops end the boot: a boot that stops or a
  # driver that dies while the kernel starts shows where, with its
  # backtrace. Only lines that start with "board: " are the guest's, shown
  # as they come. BOARD_MODE, which the kernel does not know, is the
  # guest's init's.
  timeout "$timeout_seconds" "$qemu" -M "$machine" -m "$memory" -no-reboot \
    -kernel "$vmlinuz" -dtb "$out/$mode.dtb" -initrd "$out/initrd.gz" \
    -append "console=ttyAMA0 earlycon oops=panic panic=-1 rdinit=/init BOARD_MODE=$mode" \
    -display none -monitor none -serial stdio </dev/null |
    sed -u 's/\r$//' | tee "$log" | sed -un 's/^board: //p' || status=${PIPESTATUS[0]}
  # Each check is a line of its own; a suite binary's passing line counts
  # its cases too. The guest judges the suite by each binary's exit status
  # and its own output, not by the console, where a kernel message can cut
  # into a line; its closing line says what it counted, so that a line the
  # console lost shows.
  local checks_passed checks_failed cases end problem=
  checks_passed=$(grep -c '^board: pass ' "$log" || true)
  checks_failed=$(grep -c '^board: fail ' "$log" || true)
  cases=$(sed -n 's/^board: pass suite [^ ]*: \([0-9]*\) cases passed$/\1/p' "$log" |
    awk '{ n += $1 } END { print n + 0 }')
  passed=$((passed + checks_passed + cases))
  failed=$((failed + checks_failed))
  end=$(sed -n 's/^board: end \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log")
  if ((status == 124)); then
    problem="the guest did not boot and power off within $timeout_seconds s"
  elif [[ -z $end ]]; then
    problem="the guest stopped before its end (qemu's status $status)"
  elif [[ $end != "$checks_passed passed, $checks_failed failed" ]]; then
    problem="the guest counted $end, its console shows $checks_passed passed, $checks_failed failed"
  elif ((status != 0)); then
    problem="qemu exited with status $status"
  fi
  [[ -n $problem ]] || return 0
  failed=$((failed + 1))
  # From the kernel's first grave message, which says why, or else its
  # last lines.
  local grave
  grave=$(sed -nE '/Internal error|Unable to handle|Kernel panic|BUG:/,$p' "$log" | head -n 60)
  echo "$problem; its console:"
  if [[ -n $grave ]]; then echo "$grave"; else tail -n 40 "$log"; fi
}
boot cpufreq
boot stock

echo "$passed passed, $failed failed"
((failed == 0))
