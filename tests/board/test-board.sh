#!/usr/bin/env bash
# test-board.sh ARCH BUILD STATIC_BUILD DEB: the monitor, its package and its suite on Debian's
# kernel for ARCH on QEMU's model of its Pi; test-board.sh ARCH --fetch fetches what the board
# needs, and stops. The kernel and the guest's packages are DEBIAN_RELEASE's, or this machine's
# release's.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "test-board: $*" >&2 && exit 1; }
(($# == 4)) || [[ $# == 2 && $2 == --fetch ]] ||
  fail "usage: test-board.sh ARCH BUILD STATIC_BUILD DEB | ARCH --fetch"
arch=$1 build=$2 static_build=${3-} deb=${4-}
# Per board: the kernel's meta package, QEMU and its model, its memory, the device tree, the
# CPU's nominal clock, and what the kernel must leave out on the model: the Zero's power domains,
# whose registers QEMU lacks (a bus error in bcm2835_power_probe ends the boot).
zero_options=initcall_blacklist=bcm2835_power_driver_init
read -r _ kernel_package qemu machine memory device_tree rate kernel_options \
  < <(grep "^$arch " <<EOF
arm64 linux-image-arm64 qemu-system-aarch64 raspi3b 1G broadcom/bcm2837-rpi-3-b.dtb 1200000000
armhf linux-image-armmp qemu-system-arm raspi2b 1G bcm2836-rpi-2-b.dtb 900000000
armel linux-image-rpi qemu-system-arm raspi0 512M bcm2835-rpi-zero.dtb 1000000000 $zero_options
EOF
) || fail "no board for $arch: arm64, armhf or armel"
for tool in "$qemu" dtc fdtget cpio mmdebstrap; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: apt-get install qemu-system-arm device-tree-compiler cpio mmdebstrap"
done
read -r release version <<<"$(bash packaging/debian-root.sh release)" && [[ -n $version ]] || exit 1
sources=$(bash packaging/debian-root.sh sources)
out=$PWD/build-board-$arch
cache=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor/debian$version-board-$arch
debs=$cache/debs
mkdir -p "$cache"
# Runs for the same board, from any clone, fetch one at a time.
exec {lock}>"$cache/lock"
flock "$lock"

# Busybox, the monitor's and suite's libraries, bubblewrap, util-linux's setpriv (a run as another
# user): each with what it depends on, since the guest has no dpkg to resolve them.
packages=(busybox-static libc6 libstdc++6 libgcc-s1 bubblewrap util-linux)
if [[ $(cat "$debs/fetched" 2>/dev/null) == "$release $kernel_package ${packages[*]}" ]]; then
  echo "=== packages for $arch: all in $debs, nothing fetched"
else
  echo "=== fetching $kernel_package ${packages[*]} for $arch into $debs," \
    "from Debian $version's sources"
  rm -rf "$debs"
  mkdir -p "$debs"
  # mmdebstrap's apt resolves the packages, then fetches the kernel alone, not the tools that would
  # install it. A user needs no ids of its own for what is only unpacked.
  mode=root
  ((EUID == 0)) || mode=chrootless
  DEBS=$debs KERNEL=$kernel_package mmdebstrap --quiet --mode="$mode" --variant=extract \
    --architectures="$arch" --include="$(IFS=, && echo "${packages[*]}")" \
    --extract-hook="sync-out /var/cache/apt/archives $(printf %q "$debs")" \
    --extract-hook='export APT_CONFIG=$MMDEBSTRAP_APT_CONFIG && cd "$DEBS" &&
      kernel=$(apt-cache depends "$KERNEL" | sed -n "s/^ *Depends: \(linux-image-.*\)/\1/p") &&
      apt-get download -qq -o APT::Sandbox::User=root "$kernel"' \
    "$release" /dev/null "$sources" ||
    fail "mmdebstrap cannot fetch the Debian $version packages for $arch; its output is above"
  rm -rf "$debs/partial" "$debs/lock"
  echo "$release $kernel_package ${packages[*]}" >"$debs/fetched"
fi
kernel_deb=$(echo "$debs"/linux-image-[0-9]*.deb)
echo "kernel package: ${kernel_deb##*/}"
[[ $2 != --fetch ]] || exit 0

# Of the kernel's package, the image, the device tree, and the modules of the thermal sensor, the
# frequency, the watchdog (which powers the board off) and the overlay that a case mounts.
rm -rf "$out"
mkdir -p "$out/kernel"
modules='(bcm2835_thermal|cpufreq-dt|bcm2835_wdt|overlay)\.ko(\.xz)?'
wanted="boot/vmlinuz-.*|usr/lib/linux-image-.*/$device_tree|(usr/)?lib/modules/.*/$modules"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -t | grep -Ex "\./($wanted)" >"$out/kernel/wanted"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$out/kernel" -T "$out/kernel/wanted"
cp "$out"/kernel/usr/lib/linux-image-*/"$device_tree" "$out/stock.dtb"
# The same with a fixed CPU clock for each core.
cpu_clock='clocks = <&board_test_cpu_clock>; operating-points-v2 = <&board_test_cpu_opp>;'
{
  dtc -q -I dtb -O dts "$out/stock.dtb"
  sed "s/@RATE@/$rate/g" tests/board/cpufreq.dtsi
  printf "&{/cpus/%s} { $cpu_clock };\n" \
    $(fdtget -l "$out/stock.dtb" /cpus | grep '^cpu@')
} | dtc -q -I dts -O dtb -o "$out/cpufreq.dtb"

root=$out/root
opt=$root/opt/cpu-monitor
# A merged /usr, as Debian's own, where Debian 13's packages leave /bin and /lib to base-files and
# Debian 12's put programs that go through the links.
mkdir -p "$root"/usr/{bin,sbin,lib}
for folder in bin sbin lib; do ln -s "usr/$folder" "$root/$folder"; done
mkdir -p "$root"/{dev,etc,proc,run,sys,tmp,lib/modules} "$opt/tests"
chmod 1777 "$root/tmp"
# The guest's insmod is given plain modules: Debian 13's are compressed.
find "$out/kernel" -name '*.ko*' -exec cp -t "$root/lib/modules" {} +
find "$root/lib/modules" -name '*.ko.xz' -exec xz -d {} +
for package in "$debs"/*.deb; do
  [[ $package == "$kernel_deb" ]] ||
    dpkg-deb --fsys-tarfile "$package" | tar -x --keep-directory-symlink -C "$root"
done
exec {lock}>&-
# The documentation and character sets, more than half of it, unread.
rm -rf "${root:?}/usr/share" "$root"/usr/lib/*/gconv
install -m 0755 tests/board/init "$root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
cp "$build/cpu-monitor" "$opt/cpu-monitor"
cp "$static_build/cpu-monitor" "$opt/cpu-monitor-static"
cp "$deb" "$opt/cpu-monitor.deb"
cp tests/run-staged.sh tests/staged-readings.txt "$opt/"
cp "$build"/tests/*_test "$opt/tests/"
where=board
[[ $(awk -v arch="$arch" '$1 == arch { print $3 }' cmake/architectures.txt) == arm ]] &&
  where+='|board-32bit'
awk -v where="^($where)\$" '$1 ~ where { print $2 }' tests/skips-allowed.txt >"$opt/left-out"
echo "left out of the suite ($where in tests/skips-allowed.txt): $(paste -s -d ' ' "$opt/left-out")"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out/initrd.gz"

passed=0 failed=0
for mode in cpufreq stock; do
  echo "=== booting ${kernel_deb##*/} on $machine, BOARD_MODE=$mode"
  # Until the guest quiets it, the console holds every kernel message (earlycon); an oops ends the
  # boot.
  status=0
  timeout --foreground "${BOARD_TIMEOUT:-300}" "$qemu" -M "$machine" -m "$memory" -nographic \
    -monitor none -no-reboot -kernel "$out"/kernel/boot/vmlinuz-* -dtb "$out/$mode.dtb" \
    -initrd "$out/initrd.gz" \
    -append "console=ttyAMA0 earlycon oops=panic panic=-1 $kernel_options BOARD_MODE=$mode" \
    </dev/null |
    sed -u 's/\r$//' | tee "$out/boot-$mode.log" | sed -un 's/^board: //p' ||
    status=${PIPESTATUS[0]}
  end=$(sed -n 's/^board: end \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$out/boot-$mode.log")
  read -r p f <<<"${end:-0 0}"
  passed=$((passed + p)) failed=$((failed + f))
  [[ $status == 0 && -n $end ]] && continue
  ((failed += 1))
  echo "the guest did not reach its end and power off within ${BOARD_TIMEOUT:-300} s" \
    "(qemu's status $status), from the kernel's first grave message, or else its console's" \
    "last lines:"
  grave=$(sed -nE '/Internal error|Unable to handle|Kernel panic|BUG:/,$p' "$out/boot-$mode.log")
  printf '%s\n' "${grave:-$(tail -n 40 "$out/boot-$mode.log")}" | head -n 60
done
echo "$passed passed, $failed failed"
((failed == 0))
