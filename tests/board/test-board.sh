#!/usr/bin/env bash
# The monitor, its package and its suite on the board's own kernel: boots
# Debian's kernel for ARCH on QEMU's model of a Raspberry Pi (3 B for
# arm64, 2 B for armhf) with a busybox initramfs, twice: with a CPU clock
# added to the board's device tree, so that the kernel's cpufreq-dt driver
# publishes the frequency, for every check and the suite; and with the
# board's own device tree, which gives no cpufreq folder. Prints each check,
# and closes with "N passed, M failed".
#
# Usage: test-board.sh ARCH BUILD STATIC_BUILD DEB_BUILD
#   BUILD holds the monitor and the test binaries for ARCH, STATIC_BUILD its
#   static monitor, DEB_BUILD its package. BOARD_TIMEOUT (300) is how many
#   seconds a boot may take, from start to power-off.
#
# The kernel, busybox and Debian's C and C++ libraries for ARCH are fetched
# with apt by package name, with a state and a cache of their own under
# build-board-ARCH/, so that a second run fetches nothing; the machine's
# own package configuration is read, never changed.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "test-board: $*" >&2
  exit 1
}

(($# == 4)) || fail "usage: test-board.sh ARCH BUILD STATIC_BUILD DEB_BUILD"
arch=$1 build=$2 static_build=$3 deb_build=$4
timeout_seconds=${BOARD_TIMEOUT:-300}

case $arch in
  arm64)
    kernel_package=linux-image-arm64 qemu=qemu-system-aarch64 machine=raspi3b
    device_tree=broadcom/bcm2837-rpi-3-b.dtb rate=1200000000
    ;;
  armhf)
    kernel_package=linux-image-armmp qemu=qemu-system-arm machine=raspi2b
    device_tree=bcm2836-rpi-2-b.dtb rate=900000000
    ;;
  *) fail "no board for $arch: arm64 or armhf" ;;
esac
for tool in "$qemu" dtc cpio gzip apt-get dpkg-deb; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: apt-get install qemu-system-arm device-tree-compiler cpio"
done
version=$(sed -n 's/^project(cpu-monitor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$deb_build/cpu-monitor_${version}_$arch.deb
for file in "$build/cpu-monitor" "$build/tests/cpu-monitor-sandbox" "$static_build/cpu-monitor" "$deb"; do
  [[ -f $file ]] || fail "$file is missing; make test-board-$arch builds it"
done

out=$PWD/build-board-$arch
# What the machine has configured, to show at the end that it is unchanged.
configured() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
}
configured_before=$(configured)
mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/debs"
: >>"$out/apt/status"

# --- Fetch -----------------------------------------------------------------
apt_options=(
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State::Lists=$out/apt/lists" -o "Dir::State::Status=$out/apt/status"
  -o "Dir::Cache=$out/apt/cache" -o APT::Sandbox::User=root
)
# The names fetched, the kernel's resolved from its meta package, are kept
# with the packages.
names=$out/debs/names
cached() {
  [[ -s $names ]] || return 1
  local name
  while read -r name; do
    compgen -G "$out/debs/${name}_*.deb" >/dev/null || return 1
  done <"$names"
}
if cached; then
  echo "=== packages for $arch: all in $out/debs, nothing fetched"
else
  echo "=== fetching the packages for $arch"
  apt-get "${apt_options[@]}" -q update >"$out/apt/update.log" 2>&1 ||
    fail "apt-get update for $arch failed:"$'\n'"$(cat "$out/apt/update.log")"
  kernel=$(apt-cache "${apt_options[@]}" depends "$kernel_package" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
  [[ -n $kernel ]] || fail "cannot fetch $kernel_package: apt finds no kernel it depends on"
  printf '%s\n' "$kernel" busybox-static libc6 libstdc++6 libgcc-s1 >"$names.new"
  rm -f "$out"/debs/*.deb
  while read -r name; do
    (cd "$out/debs" && apt-get "${apt_options[@]}" -q download "$name") >"$out/apt/download.log" 2>&1 ||
      fail "cannot fetch $name for $arch:"$'\n'"$(cat "$out/apt/download.log")"
  done <"$names.new"
  mv "$names.new" "$names"
fi
deb_of() { compgen -G "$out/debs/${1}_*.deb" | head -n 1; }
kernel=$(head -n 1 "$names")
echo "kernel package: $(basename "$(deb_of "$kernel")")"

# --- The kernel, its modules and its device trees ---------------------------
rm -rf "$out/kernel" "$out/root"
dpkg-deb -x "$(deb_of "$kernel")" "$out/kernel"
vmlinuz=$(compgen -G "$out/kernel/boot/vmlinuz-*" | head -n 1) || true
[[ -n $vmlinuz ]] || fail "$kernel holds no kernel image under /boot"
stock_dtb=$(compgen -G "$out/kernel/usr/lib/linux-image-*/$device_tree" | head -n 1) || true
[[ -n $stock_dtb ]] || fail "$kernel holds no device tree $device_tree"
cp "$stock_dtb" "$out/stock.dtb"
{
  dtc -q -I dtb -O dts "$stock_dtb"
  sed "s/@RATE@/$rate/g" tests/board/cpufreq.dtsi
} >"$out/cpufreq.dts"
dtc -q -I dts -O dtb -o "$out/cpufreq.dtb" "$out/cpufreq.dts" ||
  fail "the CPU clock does not fit $device_tree"

# --- The initramfs ------------------------------------------------------------
root=$out/root
mkdir -p "$root"/{bin,dev,etc,proc,run,sys,tmp,lib/modules/board,opt/cpu-monitor/tests,var/lib/dpkg/info}
chmod 1777 "$root/tmp"
# Modules, in the order they load: the thermal sensor, the frequency, the
# watchdog (without which the power-off leaves QEMU running), and the
# overlay file system that one end-to-end case mounts.
for module in bcm2835_thermal cpufreq-dt bcm2835_wdt overlay; do
  found=$(find "$out/kernel/lib/modules" -name "$module.ko" | head -n 1)
  [[ -n $found ]] || fail "$kernel has no module $module.ko"
  cp "$found" "$root/lib/modules/board/$(printf '%02d' "$(ls "$root/lib/modules/board" | wc -l)")-$module.ko"
done
for name in busybox-static libc6 libstdc++6 libgcc-s1; do
  dpkg-deb -x "$(deb_of "$name")" "$root"
done
rm -rf "$root/usr/share" "$root"/usr/lib/*/gconv
[[ -x $root/bin/busybox ]] || fail "busybox-static holds no /bin/busybox"
cp tests/board/init "$root/init"
chmod 0755 "$root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '/bin/sh\n' >"$root/etc/shells"

opt=$root/opt/cpu-monitor
cp "$build/cpu-monitor" "$opt/cpu-monitor"
cp "$static_build/cpu-monitor" "$opt/cpu-monitor-static"
cp "$build/tests/cpu-monitor-sandbox" "$opt/cpu-monitor-sandbox"
cp "$deb" "$opt/cpu-monitor.deb"
# The suite, less what needs a tool the guest lacks; the CTest cases that
# are scripts (the linkage, the install, the tmpfiles.d line) need readelf,
# cmake and systemd-tmpfiles, and do not come along.
cat >"$opt/left-out" <<'EOF'
Manual.* needs groff and the sources
MonitorTest.RunLeavesNoErrorLeakOrDescriptorBehind needs valgrind
EOF
if [[ $arch == armhf ]]; then
  echo "MonitorTest.NodeWithAnInodeNumberPast32BitsServesAsUsual needs a 64-bit kernel, whose overlay can give such inode numbers" >>"$opt/left-out"
fi
for binary in "$build"/tests/*_test; do
  # Every case of the manual's test is left out.
  [[ $binary == */manual_test ]] || cp "$binary" "$opt/tests/"
done
echo "left out of the suite on the board:"
sed 's/^/  /' "$opt/left-out"
echo "  MonitorLinkage.OnlyTheCLibrary, Install.OnlyTheProgramAndItsManual, Tmpfiles.DocumentedLineMakesASharedNode: scripts that need readelf, cmake and systemd-tmpfiles"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out/initrd.gz"

# --- Boots -------------------------------------------------------------------
passed=0 failed=0
boot() {
  local mode=$1 dtb=$2 log=$out/boot-$1.log status=0
  echo "=== booting $kernel on $machine, board.mode=$mode"
  timeout "$timeout_seconds" "$qemu" -M "$machine" -m 1G -no-reboot \
    -kernel "$vmlinuz" -dtb "$dtb" -initrd "$out/initrd.gz" \
    -append "console=ttyAMA0 loglevel=1 panic=-1 rdinit=/init board.mode=$mode" \
    -display none -monitor none -serial "file:$log" </dev/null || status=$?
  sed -i 's/\r$//' "$log"
  local booted
  booted=$(sed -n 's/^board: booted //p' "$log")
  if [[ -z $booted ]]; then
    if ((status == 124)); then
      echo "the guest did not boot within $timeout_seconds s; its console:"
    else
      echo "the guest did not boot (qemu's status $status); its console:"
    fi
    tail -n 40 "$log"
    failed=$((failed + 1))
    return
  fi
  echo "booted: $booted"
  grep -E '^board: (pass|fail|read|  )' "$log" | sed 's/^board: //'
  local cases
  cases=$(sed -n 's/^\[       OK \] \([^ ]*\) (.*/\1/p' "$log" | wc -l)
  ((cases == 0)) || echo "pass $cases cases of the suite"
  # A case's own result line ends with its time; a skip counts as a failure.
  sed -n 's/^\[  \(FAILED\|SKIPPED\) *\] \([^ ]*\) (.*/fail suite case \2: \1/p' "$log"
  passed=$((passed + cases + $(grep -c '^board: pass ' "$log" || true)))
  failed=$((failed + $(grep -c '^board: fail ' "$log" || true) +
    $(grep -cE '^\[  (FAILED|SKIPPED) *\] [^ ]* \(' "$log" || true)))
  if ! grep -q '^board: end$' "$log"; then
    echo "the guest stopped before its end; its console's last lines:"
    tail -n 40 "$log"
    failed=$((failed + 1))
  elif ((status == 124)); then
    echo "the guest did not power off within $timeout_seconds s"
    failed=$((failed + 1))
  elif ((status != 0)); then
    echo "qemu exited with status $status"
    failed=$((failed + 1))
  fi
}
boot cpufreq "$out/cpufreq.dtb"
boot stock "$out/stock.dtb"

if [[ $(configured) == "$configured_before" ]]; then
  echo "pass the machine's architectures and packages are as they were"
  passed=$((passed + 1))
else
  echo "fail the machine's architectures or packages changed"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))
