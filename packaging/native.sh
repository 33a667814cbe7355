#!/usr/bin/env bash
# Usage: native.sh ARCH: a Raspberry Pi owner's steps, as the README gives them, in a Debian root
# of ARCH (DEBIAN_RELEASE's, or this machine's release's) under qemu-user, cached with the apt
# lines' packages; each run's copy goes with its namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
die() {
  echo "native: $*" >&2
  exit 1
}
arch=${1:?usage: native.sh ARCH}
read -r _ _ _ _ qemu options < <(awk -v arch="$arch" '$1 == arch' cmake/architectures.txt) ||
  die "cmake/architectures.txt has no ARM target $arch"
# A binfmt_misc entry takes no options: qemu-user reads -cpu from QEMU_CPU. -L, for the cross
# compiler's libraries, has no place in a root of the target, whose own are where the target's are.
cpu=$(sed -n 's/.*-cpu \([^ ]*\).*/\1/p' <<<"$options")
[[ -z $(sed -E 's/(^| )-(cpu|L) [^ ]+//g' <<<"$options") ]] ||
  die "cmake/architectures.txt gives $qemu options other than -cpu and -L"
# One whose comment says "not on ARCH" is not for this architecture; the package's own comes later.
mapfile -t apt_lines < <(awk -v arch="$arch" '
  /^## / { take = ($0 == "## Get the source" || $0 == "## Build, run and test" ||
    $0 == "## Packages") }
  take && /^    apt-get (update && apt-get )?install / && !/ \.\// &&
    $0 !~ ("#.*not on[^#]*(^|[^a-z0-9])" arch "([^a-z0-9]|$)") { sub(/^    /, ""); print }
  ' <(git show HEAD:README.md))
((${#apt_lines[@]})) ||
  die "README.md has no apt-get line under \"Get the source\", \"Build, run and test\" or" \
    "\"Packages\""
read -r release version <<<"$(bash packaging/debian-root.sh release)" && [[ -n $version ]] || exit 1
sources=$(bash packaging/debian-root.sh sources)
no_home="HOME is not set: the roots are cached in \$XDG_CACHE_HOME or \$HOME/.cache"
cache=${XDG_CACHE_HOME:-${HOME:?$no_home}/.cache}/cpu-monitor
recipe=2 # bumped when what the root is made of changes
key=$(printf '%s\n' "$recipe $release $arch" "${apt_lines[@]}" && cat "$sources")
tarball=$cache/debian$version-native-$arch-$(sha256sum <<<"$key" | cut -c1-16).tar
root=$cache/native-mount compiled=$cache/ccache-native-$arch
# Each apt line, answered yes as the owner would, then the owner's steps; qemu-user makes no
# namespace.
apt_steps='version=$1 && shift && for line do
  echo "=== $line"
  yes | sh -c "$line" ||
    { echo "native: this README line fails in the Debian $version $0 root, as apt says above" >&2 &&
      exit 1; }
done
apt-get install -qq --no-install-recommends ccache >/dev/null'
# A run prints three lines, whichever sensors the root has; the value received is the temperature.
three_lines='NR == 1 { ok = /^CPU temperature: -?[0-9]+ C$/ ||
    /^Error (opening|reading) file$/; t = $3 }
  NR == 2 { ok = ok && (/^CPU frequency: [0-9]+\.[0-9]+ GHz$/ || /^Error (opening|reading) file$/) }
  NR == 3 { ok = ok && $0 == "value one received: " (t ~ /^-?[0-9]+$/ ? t : "") }
  END { if (!ok || NR != 3) {
    print "native: " who " printed other than a run'"'"'s three lines"; exit 1 } }'
# The owner's steps, in the README's order.
steps='set -eu
three_lines() { printf "%s\n" "$2" && printf "%s\n" "$2" | awk -v who="$1" "$lines" >&2; }
echo "=== git clone" &&
  git -c advice.detachedHead=false clone -q /srv/cpu-monitor.bundle cpu-monitor
cd cpu-monitor
echo "=== make" && make
echo "=== make run" && three_lines "make run" "$(make run)"
echo "=== make test" && make test NO_SKIPS=1 SKIP_WHERE=here
echo "=== make install" && make install && man -w cpu-monitor
test "$(readlink -f "$(man -w cpu-monitor)")" = /usr/local/share/man/man1/cpu-monitor.1
make uninstall && test ! -e /usr/local/bin/cpu-monitor
echo "=== make deb" && make deb
echo "=== apt-get install" && apt-get install -y -q ./build-deb/cpu-monitor_*_"$1".deb
dpkg -S /usr/bin/cpu-monitor && three_lines /usr/bin/cpu-monitor "$(/usr/bin/cpu-monitor)"'
# In the run's own namespaces, with the commit checked out as a git bundle on descriptor 3. The
# static emulator runs in any root. mmdebstrap may mount no sysfs in this user namespace, nor need
# one.
run_in_root() {
  bash packaging/register-qemu.sh "$QEMU_STATIC" || die "stopping"
  mount -t tmpfs -o mode=0755 cpu-monitor-native "$root"
  if [[ -f $tarball ]]; then
    echo "=== the Debian $version $arch root, from $tarball ($(du -h "$tarball" | cut -f1))"
    tar -x --numeric-owner -f "$tarball" -C "$root"
  else
    echo "=== making the Debian $version $arch root: mmdebstrap fetches its package lists and" \
      "minimal system, about 50 MB"
    env ${cpu:+QEMU_CPU=$cpu} mmdebstrap --mode=root --variant=minbase --architectures="$arch" \
      --aptopt='APT::Sandbox::User "root"' \
      --skip=check/qemu,output/dev,cleanup/apt/lists,chroot/mount/sys "$release" "$root" "$sources"
  fi
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mkdir -p "$root/srv" "$root/var/cache/cpu-monitor-ccache"
  mount --bind "$compiled" "$root/var/cache/cpu-monitor-ccache"
  cat <&3 >"$root/srv/cpu-monitor.bundle"
  # Emulated compilers are slow: ccache's masquerade folder comes first on PATH for every build.
  in_root() {
    env -i PATH=/usr/lib/ccache:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 CCACHE_DIR=/var/cache/cpu-monitor-ccache \
      DEBIAN_FRONTEND=noninteractive ${cpu:+QEMU_CPU=$cpu} \
      chroot "$root" sh -c 'cd && "$@"' sh "$@" </dev/null
  }
  echo "=== uname -m in the root: $(in_root uname -m)"
  in_root sh -euc "$apt_steps" "$arch" "$version" "${apt_lines[@]}"
  if [[ ! -f $tarball ]]; then
    echo "=== caching the root, with the apt lines' packages, in $tarball"
    in_root apt-get clean
    rm -f -- "$cache/debian$version-native-$arch-"*
    tar -c --numeric-owner --one-file-system -C "$root" --exclude=./etc/resolv.conf \
      --exclude=./etc/hostname --exclude=./srv/cpu-monitor.bundle . >"$tarball.partial"
    mv -- "$tarball.partial" "$tarball"
  fi
  in_root env lines="$three_lines" sh -euc "$steps" sh "$arch"
}
if [[ ${NATIVE_PHASE:-} == root ]]; then
  run_in_root
  exit
fi

git rev-parse -q --verify HEAD >/dev/null ||
  die "$PWD is not a git checkout with a commit: the root clones the commit checked out"
sh packaging/need.sh "make native-$arch" mmdebstrap git newuidmap
mkdir -p "$root" "$compiled"
qemu_static=$(bash packaging/qemu-static.sh "$qemu")
# The root is made once, by whichever run gets here first. The run maps subordinate ids to the
# root's other users. It is this process's now, so that killing it kills the run and its
# namespaces. The bundle's writer, whose reader may stop before it reads, says nothing.
exec {lock}>"$cache/lock.native-$arch"
flock "$lock"
NATIVE_PHASE=root QEMU_STATIC=$qemu_static exec sh packaging/subids.sh "make native-$arch" \
  unshare --map-root-user --map-auto --mount --propagation private --pid --fork --kill-child \
  --mount-proc bash "$0" "$arch" 3< <(git bundle create -q - HEAD 2>/dev/null)
