#!/usr/bin/env bash
# The Debian 12 roots, made by mmdebstrap once and cached. `sources`: the apt sources file they read;
# `path KIND`: the tarball of root KIND, cross or test; `run KIND DIR CMD…`: CMD as root, ROOT a copy.
set -euo pipefail
cd "$(dirname "$0")/.."
die() {
  echo "debian-root: $*" >&2
  exit 1
}
build_arch=$(dpkg --print-architecture)
suite=bookworm
recipe=6 # bumped when a recipe below changes, so that cached roots are remade
read -r -a foreign <<<"$(awk -v build="$build_arch" '!/^#/ && $1 != build { printf "%s ", $1 }' cmake/architectures.txt)"
# Nothing of the caller's environment, whose TMPDIR, for one, the root lacks.
clean_env='env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/build LC_ALL=C.UTF-8'
# in_root CMD…: CMD in the root, DIR at /build, by bwrap: in a chroot the kernel would give the suite's
# runs as nobody no namespace. A caller whose builds use ccache lends the root its cache.
in_root() {
  local cache=()
  [[ ${CMAKE_CXX_COMPILER_LAUNCHER-} != ccache ]] || cache=(--bind "$(ccache -k cache_dir)" /ccache)
  bwrap --cap-add ALL --dev-bind "$ROOT" / --bind "$ROOT/.." /build "${cache[@]}" -- $clean_env \
    ${cache:+CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=/ccache CCACHE_BASEDIR=} "$@"
}
# The cross root has what sbuild installs for a cross build to each ARM target. The test root has
# dpkg-dev for autopkgtest, this machine's lists alone, which apt reads faster, gzipped for piuparts.
describe() {
  case $1 in
    cross)
      variant=buildd extension=tar include=qemu-user,ccache hooks=(
        --customize-hook='mkdir -p "$1/build/deps/debian"'
        --customize-hook='copy-in debian/control debian/changelog /build/deps/debian'
        --customize-hook="for arch in ${foreign[*]}; do
          chroot \"\$1\" $clean_env apt-get build-dep -y -a \$arch -P cross /build/deps || exit 1; done"
        --customize-hook='rm -rf "$1/build/deps"')
      for arch in "${foreign[@]}"; do
        include+=",crossbuild-essential-$arch,libc6-dev:$arch,libstdc++-12-dev:$arch"
      done
      architectures=$(IFS=, && echo "$build_arch,${foreign[*]}")
      inputs=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control)
      ;;
    test) variant=apt extension=tar.gz include=dpkg-dev hooks=() architectures=$build_arch inputs= ;;
    *) die "no root of kind '$1': the kinds are cross and test" ;;
  esac
}
# mmdebstrap names the sources file it is given 0000NAME in the root.
for sources in ${CPU_MONITOR_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources /etc/apt/sources.list}; do
  [[ -s $sources ]] && break
done
[[ -s $sources ]] || die "no apt sources for Debian in ${CPU_MONITOR_APT_SOURCES:-/etc/apt/sources.list.d/*.sources or /etc/apt/sources.list}; set CPU_MONITOR_APT_SOURCES to a sources file"
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor

make_root() {
  local mode=root partial=$cache_dir/partial.$$.$extension
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing: apt-get install mmdebstrap"
  ((EUID == 0)) || mode=unshare
  echo "debian-root: making the Debian 12 $1 root ($architectures), once, in $2; it fetches the packages that apt's 'Need to get' lines below count"
  trap "rm -f -- $(printf '%q' "$partial")" EXIT
  trap 'exit 1' INT TERM HUP
  # The main suite alone: libc6 of every architecture must have one version, which the security and
  # updates suites do not always give. No device nodes, which a user namespace cannot make.
  mmdebstrap --verbose --mode="$mode" --variant="$variant" --architectures="$architectures" --include="$include" \
    --setup-hook='mkdir -p "$1/etc/apt/preferences.d" && printf "Package: *\nPin: release n=%s\nPin-Priority: -1\n\n" \
      bookworm-security bookworm-updates >"$1/etc/apt/preferences.d/main-suite-only"' \
    "${hooks[@]}" --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' --skip=output/dev \
    "$suite" "$partial" "$sources" </dev/null || die "mmdebstrap cannot make the Debian 12 $1 root; its output is above"
  rm -f -- "$cache_dir/debian12-$1-"*.tar*
  mv -- "$partial" "$2"
}
ensure_root() {
  local key tarball lock
  describe "$1"
  key=$(echo "$recipe $suite $1 $variant $architectures $include ${hooks[*]} $inputs" && cat "$sources")
  tarball=$cache_dir/debian12-$1-$(sha256sum <<<"$key" | cut -c1-16).$extension
  # Builds side by side (make -j) that miss the root make it once.
  { mkdir -p "$cache_dir" && exec {lock}>"$cache_dir/lock.$1"; } 2>/dev/null ||
    die "cannot write $cache_dir, where the roots are kept: set XDG_CACHE_HOME to a folder of your own"
  flock "$lock"
  [[ -f $tarball ]] || make_root "$1" "$tarball" >&2
  echo "$tarball"
}
# A user is root of a user namespace mapping that user alone; its /proc gives the sandbox the PIDs it knows.
run_in_root() {
  local tarball namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc)
  tarball=$(ensure_root "$1")
  mkdir -p "$2/root"
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}")
  ROOT=$(cd "$2/root" && pwd)
  export ROOT clean_env
  export -f in_root
  unshare "${namespaces[@]}" bash -euc '
    mount -t tmpfs -o mode=0755 cpu-monitor-root "$ROOT"
    tar -x --no-same-owner -f "$0" -C "$ROOT"
    mount -t proc proc "$ROOT/proc"
    mkdir -p "$ROOT/dev"
    mount --rbind /dev "$ROOT/dev"
    mount --rbind /sys "$ROOT/sys"
    exec "$@"' "$tarball" "${@:3}"
}

case ${1-} in
  sources) echo "$sources" ;;
  path) ensure_root "$2" ;;
  run) run_in_root "${@:2}" ;;
  *) die "usage: debian-root.sh sources | path KIND | run KIND DIR COMMAND..." ;;
esac
