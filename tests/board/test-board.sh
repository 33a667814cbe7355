#!/usr/bin/env bash
# The monitor, its package and its suite on the board's own kernel: boots
# Debian's kernel for ARCH on QEMU's model of its Raspberry Pi, with and
# without a CPU clock in the device tree, prints each check, and closes with
# "N passed, M failed". What it checks, what it fetches and keeps, and what
# it costs: doc/developing.md, "The board tests".
#
# Usage: test-board.sh ARCH BUILD STATIC_BUILD DEB_BUILD
#   BUILD holds the monitor and the test binaries for ARCH, STATIC_BUILD its
#   static monitor, DEB_BUILD its package. BOARD_TIMEOUT (300) is how many
#   seconds a boot may take, from start to power-off.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "test-board: $*" >&2
  exit 1
}

(($# == 4)) || fail "usage: test-board.sh ARCH BUILD STATIC_BUILD DEB_BUILD"
arch=$1 build=$2 static_build=$3 deb_build=$4
timeout_seconds=${BOARD_TIMEOUT:-300}

# Per board: the kernel's meta package, QEMU and its model, the model's
# memory, the device tree in the kernel package, the CPU's nominal clock,
# and what the model needs changed in the device tree for every boot.
board_fix=
case $arch in
  arm64)
    kernel_package=linux-image-arm64 qemu=qemu-system-aarch64 machine=raspi3b memory=1G
    device_tree=broadcom/bcm2837-rpi-3-b.dtb rate=1200000000
    ;;
  armhf)
    kernel_package=linux-image-armmp qemu=qemu-system-arm machine=raspi2b memory=1G
    device_tree=bcm2836-rpi-2-b.dtb rate=900000000
    ;;
  armel)
    kernel_package=linux-image-rpi qemu=qemu-system-arm machine=raspi0 memory=512M
    device_tree=bcm2835-rpi-zero.dtb rate=1000000000 board_fix=tests/board/raspi0.dtsi
    ;;
  *) fail "no board for $arch: arm64, armhf or armel" ;;
esac
for tool in "$qemu" dtc fdtget cpio gzip apt-get dpkg-deb flock; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: apt-get install qemu-system-arm device-tree-compiler cpio"
done
version=$(sed -n 's/^project(cpu-monitor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$deb_build/cpu-monitor_${version}_$arch.deb
for file in "$build/cpu-monitor" "$build/tests/main_test" "$static_build/cpu-monitor" "$deb"; do
  [[ -f $file ]] || fail "$file is missing; make test-board-$arch builds it"
done

out=$PWD/build-board-$arch
# What the machine has configured, to show at the end that it is unchanged.
configured() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
}
configured_before=$(configured)
mkdir -p "$out"

# --- Fetch -----------------------------------------------------------------
[[ -n ${XDG_CACHE_HOME:-} || -n ${HOME:-} ]] ||
  fail "neither XDG_CACHE_HOME nor HOME is set: the downloads need a folder to be kept in"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor/board-$arch
{ mkdir -p "$cache" 2>/dev/null && [[ -w $cache ]]; } ||
  fail "cannot write $cache, where the downloads are kept: set XDG_CACHE_HOME to a folder of your own"
# Another run for the same architecture, from any clone, waits here rather
# than fetch into the same folder.
exec {lock}>"$cache/lock"
flock "$lock"
apt_state=$cache/apt
apt_options=(
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::State::Status=$apt_state/status"
  -o "Dir::Cache=$apt_state/cache" -o APT::Sandbox::User=root
)
# What the guest runs on besides the kernel: busybox, the libraries of the
# monitor and its suite, and bubblewrap, which the suite runs the monitor in.
packages=(busybox-static libc6 libstdc++6 libgcc-s1 bubblewrap)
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
  echo "=== fetching the packages for $arch into $debs"
  rm -rf "$apt_state" "$debs.new"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$debs.new"
  : >"$apt_state/status"
  # A list that cannot be fetched fails here, not as a missing package later.
  apt-get "${apt_options[@]}" -q --error-on=any update >"$out/update.log" 2>&1 ||
    fail "apt-get update for $arch failed:"$'\n'"$(cat "$out/update.log")"
  kernel=$(apt-cache "${apt_options[@]}" depends "$kernel_package" 2>"$out/depends.log" |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1) || true
  [[ -n $kernel ]] ||
    fail "cannot fetch $kernel_package: apt finds no kernel it depends on:"$'\n'"$(cat "$out/depends.log")"
  # Each package with what it depends on, down to the C library: the guest
  # has no dpkg to resolve them, and bwrap its shared libraries to load.
  # Names in angle brackets are virtual, which the real ones provide.
  apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${packages[@]}" \
    >"$out/closure" 2>"$out/depends.log" ||
    fail "apt finds no dependencies of ${packages[*]}:"$'\n'"$(cat "$out/depends.log")"
  { printf '%s\n' "$kernel" "${packages[@]}" && grep -v '^[ <]' "$out/closure"; } |
    awk '!seen[$0]++' >"$debs.new/names"
  : >"$out/download.log"
  while read -r name; do
    (cd "$debs.new" && apt-get "${apt_options[@]}" -q download "$name") >>"$out/download.log" 2>&1 ||
      fail "cannot fetch $name for $arch:"$'\n'"$(cat "$out/download.log")"
  done <"$debs.new/names"
  rm -rf "$debs" "$apt_state"
  mv "$debs.new" "$debs"
  fetched() { sed -n 's/^Fetched \([^ ]* [^ ]*\) .*/\1/p' "$1" | paste -s -d + -; }
  echo "fetched: apt's lists $(fetched "$out/update.log"), the packages $(fetched "$out/download.log"); kept: $(du -sh "$debs" | cut -f 1)"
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
dpkg-deb --fsys-tarfile "$(deb_of "$kernel")" | tar -t >"$out/kernel.list"
mapfile -t wanted < <(grep -E "^\./(boot/vmlinuz-.*|usr/lib/linux-image-[^/]*/$device_tree|lib/modules/[^/]*/modules\.builtin|lib/modules/.*/($(
  IFS='|'
  echo "${modules[*]}"
))\.ko)$" "$out/kernel.list")
((${#wanted[@]} > 0)) || fail "$kernel holds none of the files the boots need"
dpkg-deb --fsys-tarfile "$(deb_of "$kernel")" | tar -x -C "$out/kernel" "${wanted[@]}"
vmlinuz=$(compgen -G "$out/kernel/boot/vmlinuz-*" | head -n 1) || true
[[ -n $vmlinuz ]] || fail "$kernel holds no kernel image under /boot"
stock_dtb=$(compgen -G "$out/kernel/usr/lib/linux-image-*/$device_tree" | head -n 1) || true
[[ -n $stock_dtb ]] || fail "$kernel holds no device tree $device_tree"
builtin=$(compgen -G "$out/kernel/lib/modules/*/modules.builtin" | head -n 1) || true
[[ -n $builtin ]] || fail "$kernel holds no modules.builtin"
# The board's own device tree, with what QEMU's model needs for any boot.
if [[ -n $board_fix ]]; then
  {
    dtc -q -I dtb -O dts "$stock_dtb"
    cat "$board_fix"
  } >"$out/stock.dts"
  dtc -q -I dts -O dtb -o "$out/stock.dtb" "$out/stock.dts" ||
    fail "$board_fix does not fit $device_tree"
else
  cp "$stock_dtb" "$out/stock.dtb"
fi
cpus=$(fdtget -l "$out/stock.dtb" /cpus | grep '^cpu@') ||
  fail "$device_tree names no CPU under /cpus"
{
  dtc -q -I dtb -O dts "$out/stock.dtb"
  sed "s/@RATE@/$rate/g" tests/board/cpufreq.dtsi
  for cpu in $cpus; do
    echo "&{/cpus/$cpu} { clocks = <&board_test_cpu_clock>; operating-points-v2 = <&board_test_cpu_opp>; };"
  done
} >"$out/cpufreq.dts"
dtc -q -I dts -O dtb -o "$out/cpufreq.dtb" "$out/cpufreq.dts" ||
  fail "the CPU clock does not fit $device_tree"

# --- The initramfs ------------------------------------------------------------
root=$out/root
mkdir -p "$root"/{bin,dev,etc,proc,run,sys,tmp,lib/modules/board,opt/cpu-monitor/tests,var/lib/dpkg/info}
chmod 1777 "$root/tmp"
for module in "${modules[@]}"; do
  found=$(find "$out/kernel/lib/modules" -name "$module.ko" | head -n 1)
  if [[ -n $found ]]; then
    cp "$found" "$root/lib/modules/board/$(printf '%02d' "$(ls "$root/lib/modules/board" | wc -l)")-$module.ko"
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
rm -rf "$root/usr/share" "$root"/usr/lib/*/gconv
[[ -x $root/bin/busybox ]] || fail "busybox-static holds no /bin/busybox"
[[ -x $root/usr/bin/bwrap ]] || fail "bubblewrap holds no /usr/bin/bwrap"
cp tests/board/init "$root/init"
chmod 0755 "$root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '/bin/sh\n' >"$root/etc/shells"

opt=$root/opt/cpu-monitor
cp "$build/cpu-monitor" "$opt/cpu-monitor"
cp "$static_build/cpu-monitor" "$opt/cpu-monitor-static"
cp "$deb" "$opt/cpu-monitor.deb"
cp tests/run-staged.sh "$opt/run-staged.sh"
# The suite, less what needs a tool the guest lacks; the CTest cases that
# are scripts (the linkage, the install, the tmpfiles.d line) need readelf,
# cmake and systemd-tmpfiles, and do not come along.
cat >"$opt/left-out" <<'EOF'
Manual.* needs groff and the sources
MonitorTest.RunLeavesNoErrorLeakOrDescriptorBehind needs valgrind
EOF
# A 32-bit kernel's overlay gives its nodes inode numbers that fit in 32
# bits (552 on the Pi Zero's), so the case cannot make the node it needs.
if [[ $arch == armhf || $arch == armel ]]; then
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
# The console of a boot that went wrong: from the kernel's first grave
# message, which says why, or else its last lines.
show_console() {
  if grep -qE 'Internal error|Unable to handle|Kernel panic|BUG:' "$1"; then
    sed -nE '/Internal error|Unable to handle|Kernel panic|BUG:/,$p' "$1" | head -n 60
  else
    tail -n 40 "$1"
  fi
}
boot() {
  local mode=$1 dtb=$2 log=$out/boot-$1.log status=0
  echo "=== booting $kernel on $machine, board.mode=$mode"
  # The console holds the kernel's every message until the guest's init
  # quiets it, from the first (earlycon, before the serial driver starts),
  # and oops=panic makes any oops end the boot: a boot that stops or a
  # driver that dies while the kernel starts shows where, with its
  # backtrace. Only lines that start with "board: " are the guest's.
  timeout "$timeout_seconds" "$qemu" -M "$machine" -m "$memory" -no-reboot \
    -kernel "$vmlinuz" -dtb "$dtb" -initrd "$out/initrd.gz" \
    -append "console=ttyAMA0 earlycon oops=panic panic=-1 rdinit=/init board.mode=$mode" \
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
    show_console "$log"
    failed=$((failed + 1))
    return
  fi
  echo "booted: $booted"
  grep -E '^board: (pass|fail|read|  )' "$log" | sed 's/^board: //'
  # Each check is a line of its own; a suite binary's passing line counts
  # its cases too. The guest judges the suite by each binary's exit status
  # and its own output, not by the console, where a kernel message can cut
  # into a line; its closing line says what it counted, so that a line the
  # console lost shows.
  local checks_passed checks_failed cases
  checks_passed=$(grep -c '^board: pass ' "$log" || true)
  checks_failed=$(grep -c '^board: fail ' "$log" || true)
  cases=$(sed -n 's/^board: pass suite [^ ]*: \([0-9]*\) cases passed$/\1/p' "$log" |
    awk '{ n += $1 } END { print n + 0 }')
  passed=$((passed + checks_passed + cases))
  failed=$((failed + checks_failed))
  local end
  end=$(sed -n 's/^board: end \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log")
  if [[ -z $end ]]; then
    echo "the guest stopped before its end; its console's last lines:"
    show_console "$log"
    failed=$((failed + 1))
  elif [[ $end != "$checks_passed passed, $checks_failed failed" ]]; then
    echo "the guest counted $end, its console shows $checks_passed passed, $checks_failed failed"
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
