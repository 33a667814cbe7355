#!/usr/bin/env bash
# Debian 12 roots, made by mmdebstrap once and cached: `cross`, where every
# ARM package is cross-built, and `test`, the tarball that autopkgtest and
# piuparts unpack; what they hold, where they are kept and how a build runs
# in one: doc/developing.md, "Packages".
#
#   debian-root.sh path KIND          makes the root if it is not cached yet,
#                                     and prints its tarball's path
#   debian-root.sh run KIND DIR CMD…  runs CMD with ROOT set to a fresh copy
#                                     of the root, on DIR/root; CMD runs as
#                                     root there, and reaches the root with
#                                     `chroot "$ROOT" …`
set -euo pipefail

die() {
  echo "debian-root: $*" >&2
  exit 1
}

build_arch=$(dpkg --print-architecture)
suite=bookworm
# Bump when the recipe below changes, so that cached roots are remade.
recipe=4
# The ARM targets, less this machine's own architecture.
foreign=()
for arch in arm64 armhf armel; do
  [[ $arch == "$build_arch" ]] || foreign+=("$arch")
done

# The packages of a root. The cross root has, for every ARM target at
# once, what sbuild installs for a cross build (the cross compiler, and the
# target's C and C++ libraries) and the build dependencies of
# debian/control that a cross build without the suite needs. The test root
# is apt's minimal system, which the tools install into, and dpkg-dev,
# which autopkgtest needs there to read a source tree; it knows this
# machine's architecture alone, so that apt reads a quarter of the lists
# on every install (piuparts adds an ARM one where it needs it).
packages_for() {
  [[ $1 == test ]] && echo dpkg-dev && return
  local arch list=debhelper,cmake
  for arch in "${foreign[@]}"; do
    list+=",crossbuild-essential-$arch,libc6-dev:$arch,libstdc++-12-dev:$arch"
  done
  echo "$list"
}

variant_for() {
  case $1 in
    cross) echo buildd ;;
    test) echo apt ;;
  esac
}

# piuparts takes a gzip tarball only; tar, unpacking one, finds the format
# itself.
extension_for() {
  case $1 in
    cross) echo tar ;;
    test) echo tar.gz ;;
  esac
}

sources_file() {
  local file=${CPU_MONITOR_APT_SOURCES:-}
  if [[ -z $file ]]; then
    for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
      [[ -s $file ]] && break
    done
  fi
  [[ -s $file ]] || die "no apt sources for Debian: none in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list; set CPU_MONITOR_APT_SOURCES to a sources file"
  echo "$file"
}

cache_dir=${XDG_CACHE_HOME:-${HOME:?HOME is not set: the build roots are cached in \$XDG_CACHE_HOME or \$HOME/.cache}/.cache}/cpu-monitor

tarball_for() {
  local kind=$1 key
  key=$(
    echo "$recipe $suite $build_arch ${foreign[*]} $kind $(variant_for "$kind") $(packages_for "$kind")"
    cat "$(sources_file)"
  ) || exit 1
  echo "$cache_dir/debian12-$kind-$(sha256sum <<<"$key" | cut -c1-16).$(extension_for "$kind")"
}

make_root() {
  local kind=$1 tarball=$2 mode=root
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing: apt-get install mmdebstrap"
  if ((EUID != 0)); then
    mode=unshare
    local user
    user=$(id -un)
    for tool in newuidmap newgidmap; do
      command -v "$tool" >/dev/null || die "$tool is missing, which mmdebstrap needs as a user: apt-get install uidmap"
    done
    for file in /etc/subuid /etc/subgid; do
      grep -qs "^\($user\|$EUID\):" "$file" ||
        die "cannot make the build root as $user: $file gives $user no subordinate ids; as root, run: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
    done
  fi
  local architectures=$build_arch
  [[ $kind == test ]] || architectures=$(IFS=, && echo "$build_arch${foreign[*]+,${foreign[*]}}")
  # A package that is co-installable across architectures (the C library,
  # the kernel headers) must have the same version for each, and the
  # security and updates suites do not always build every architecture
  # alike: in December 2026 they held libc6 2.36-9+deb12u15 and
  # linux-libc-dev 6.1.195 for amd64, while armel had u14 and 6.1.176 of the
  # main suite. So every root is the point release of the main suite alone,
  # the same for all architectures.
  local pins='mkdir -p "$1/etc/apt/preferences.d" && for suite in bookworm-security bookworm-updates; do
    printf "Package: *\nPin: release n=%s\nPin-Priority: -1\n\n" "$suite"; done \
    >"$1/etc/apt/preferences.d/main-suite-only"'
  local include
  include=$(packages_for "$kind")
  mkdir -p "$cache_dir"
  echo "=== making the Debian 12 $kind root ($architectures) in $tarball" >&2
  # mmdebstrap takes the format from the name's extension.
  local partial=$cache_dir/partial.$$.$(extension_for "$kind")
  # An interrupted root would otherwise stay in the cache, which lasts.
  trap "rm -f -- $(printf '%q ' "$partial" "$partial.log")" EXIT
  trap 'exit 1' INT TERM HUP
  # A root is cached without device nodes, which a user namespace cannot
  # make: each run binds the machine's.
  if ! mmdebstrap --mode="$mode" --variant="$(variant_for "$kind")" --architectures="$architectures" \
    --setup-hook="$pins" ${include:+"--include=$include"} --skip=output/dev \
    --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' \
    "$suite" "$partial" "$(sources_file)" >"$partial.log" 2>&1; then
    tail -n 30 "$partial.log" >&2
    rm -f -- "$partial" "$partial.log"
    die "mmdebstrap cannot make the Debian 12 $kind root ($mode mode); its log is above"
  fi
  rm -f -- "$partial.log"
  # Roots of an earlier recipe or other sources are not used again, nor
  # the one root per ARM target of earlier recipes.
  rm -f -- "$cache_dir/debian12-$kind-"*.tar* "$cache_dir"/debian12-{arm64,armhf,armel,amd64}-*.tar
  mv -- "$partial" "$tarball"
}

ensure_root() {
  local tarball
  [[ $1 == cross || $1 == test ]] || die "no root of kind '$1': the kinds are cross and test"
  tarball=$(tarball_for "$1")
  mkdir -p "$cache_dir"
  # Builds side by side (make -j) that all miss the root make it once: the
  # others wait here, and then find it.
  exec {lock}>"$cache_dir/lock.$1"
  flock "$lock"
  [[ -f $tarball ]] || make_root "$1" "$tarball"
  exec {lock}>&-
  echo "$tarball"
}

run_in_root() {
  local kind=$1 dir=$2 tarball
  shift 2
  (($# > 0)) || die "run: no command given"
  tarball=$(ensure_root "$kind")
  command -v unshare >/dev/null || die "unshare is missing: apt-get install util-linux"
  mkdir -p "$dir/root"
  # The namespace's own /proc: a process there, the sandbox among them,
  # finds itself and its children there by the PIDs it knows them by.
  local namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc)
  # A user is root of a user namespace that maps only that user: every file
  # of the root is the user's own, and needs no subordinate ids.
  ((EUID == 0)) || namespaces=(--user --map-root-user "${namespaces[@]}")
  local status=0
  unshare "${namespaces[@]}" bash -euc '
    tarball=$1 ROOT=$2
    shift 2
    mount -t tmpfs -o mode=0755 cpu-monitor-root "$ROOT"
    tar -x --no-same-owner --exclude="./dev/*" -f "$tarball" -C "$ROOT"
    mount -t proc proc "$ROOT/proc"
    mkdir -p "$ROOT/dev"
    mount --rbind /dev "$ROOT/dev"
    mkdir -p "$ROOT/build"
    # apt and man-db drop to users of their own (_apt, man), who own none
    # of these files: apt stays root, and man-db leaves its index alone.
    echo "APT::Sandbox::User \"root\";" >"$ROOT/etc/apt/apt.conf.d/99sandbox-user"
    rm -f "$ROOT/var/lib/man-db/auto-update"
    export ROOT
    "$@"' sh "$tarball" "$(cd "$dir" && pwd)/root" "$@" || status=$?
  rmdir -- "$dir/root" 2>/dev/null || true
  return "$status"
}

case ${1:-} in
  path)
    (($# == 2)) || die "usage: debian-root.sh path KIND"
    ensure_root "$2"
    ;;
  run)
    (($# >= 4)) || die "usage: debian-root.sh run KIND DIR COMMAND..."
    shift
    run_in_root "$@"
    ;;
  *) die "usage: debian-root.sh path KIND | run KIND DIR COMMAND..." ;;
esac
