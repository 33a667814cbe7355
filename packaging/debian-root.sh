#!/usr/bin/env bash
# Debian 12 roots, made by mmdebstrap once and cached: `cross`, where every
# ARM package is cross-built and its suite run, and `test`, the tarball that
# autopkgtest and piuparts unpack; what they hold, where they are kept and
# how a build runs in one: doc/developing.md, "Packages".
#
#   debian-root.sh path KIND          makes the root if it is not cached,
#                                     and prints its tarball's path
#   debian-root.sh run KIND DIR CMD…  runs CMD, as root, with ROOT set to a
#                                     fresh copy of the root on DIR/root, and
#                                     `in_root "$ROOT" COMMAND…` to run in it
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "debian-root: $*" >&2
  exit 1
}

build_arch=$(dpkg --print-architecture)
suite=bookworm
# Bump when the recipe below changes, so that cached roots are remade.
recipe=5
# The ARM targets, less this machine's own architecture.
read -r -a foreign <<<"$(awk -v build="$build_arch" '!/^#/ && $1 != build { printf "%s ", $1 }' cmake/architectures.txt)"
# A command in a root sees the root's own paths and nothing of the caller's
# environment, whose TMPDIR, for one, names a folder that the root lacks.
clean_env='env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/build LC_ALL=C.UTF-8'
# bwrap makes the root the root of its mount namespace, not a chroot, in
# which the kernel would give no user a namespace of its own, as the
# suite's runs as the user nobody need; root keeps its capabilities.
in_root() {
  local root=$1
  shift
  bwrap --cap-add ALL --bind "$root" / --dev-bind /dev /dev --proc /proc --bind /sys /sys -- $clean_env "$@"
}

# What makes each root. The cross root has, for every ARM target at once,
# what sbuild installs for a cross build (the cross compiler, and the
# target's C and C++ libraries), qemu-user, which runs the suite, and the
# build dependencies of debian/control, which apt-get build-dep resolves for
# each target as a cross build needs them. The test root is apt's minimal
# system, which the tools install into, and dpkg-dev, which autopkgtest
# needs there to read a source tree; it knows this machine's architecture
# alone, so that apt reads a quarter of the lists on every install
# (piuparts adds an ARM one where it needs it). piuparts takes a gzip
# tarball only; mmdebstrap takes the format from the name's extension.
describe() {
  case $1 in
    cross)
      variant=buildd extension=tar include=qemu-user hooks=(
        --customize-hook='mkdir -p "$1/build/deps/debian"'
        --customize-hook='copy-in debian/control debian/changelog /build/deps/debian'
        --customize-hook="for arch in ${foreign[*]}; do
          chroot \"\$1\" $clean_env apt-get build-dep -y -a \$arch /build/deps || exit 1; done"
        --customize-hook='rm -rf "$1/build/deps"')
      for arch in "${foreign[@]}"; do
        include+=",crossbuild-essential-$arch,libc6-dev:$arch,libstdc++-12-dev:$arch"
      done
      architectures=$(IFS=, && echo "$build_arch,${foreign[*]}")
      # The build dependencies, as debian/control lists them.
      inputs=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control)
      ;;
    test) variant=apt extension=tar.gz include=dpkg-dev hooks=() architectures=$build_arch inputs= ;;
    *) die "no root of kind '$1': the kinds are cross and test" ;;
  esac
}

sources_file() {
  local file
  for file in ${CPU_MONITOR_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources /etc/apt/sources.list}; do
    [[ -s $file ]] && break
  done
  [[ -s $file ]] || die "no apt sources for Debian: none in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list; set CPU_MONITOR_APT_SOURCES to a sources file"
  echo "$file"
}

cache_dir=${XDG_CACHE_HOME:-${HOME:?HOME is not set: the build roots are cached in \$XDG_CACHE_HOME or \$HOME/.cache}/.cache}/cpu-monitor

make_root() {
  local kind=$1 tarball=$2 mode=root
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing: apt-get install mmdebstrap"
  if ((EUID != 0)); then
    mode=unshare
    local user
    user=$(id -un)
    command -v newuidmap >/dev/null || die "newuidmap is missing, which mmdebstrap needs as a user: apt-get install uidmap"
    grep -qs "^\($user\|$EUID\):" /etc/subuid && grep -qs "^\($user\|$EUID\):" /etc/subgid ||
      die "cannot make the build root as $user: /etc/subuid or /etc/subgid gives $user no subordinate ids; as root, run: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
  fi
  # A package that is co-installable across architectures (the C library,
  # the kernel headers) must have the same version for each, which the
  # security and updates suites do not always give (in December 2026, libc6
  # 2.36-9+deb12u15 for amd64, u14 for armel): every root is the main
  # suite's point release alone.
  local pins='mkdir -p "$1/etc/apt/preferences.d" && for suite in bookworm-security bookworm-updates; do
    printf "Package: *\nPin: release n=%s\nPin-Priority: -1\n\n" "$suite"; done \
    >"$1/etc/apt/preferences.d/main-suite-only"'
  mkdir -p "$cache_dir"
  echo "debian-root: making the Debian 12 $kind root ($architectures), once, in $tarball; it fetches the packages that apt's 'Need to get' lines below count"
  local partial=$cache_dir/partial.$$.$extension
  # An interrupted root would otherwise stay in the cache, which lasts.
  trap "rm -f -- $(printf '%q' "$partial")" EXIT
  trap 'exit 1' INT TERM HUP
  # A root is cached without device nodes, which a user namespace cannot
  # make: each run binds the machine's. apt's own lines (--verbose) go to
  # the caller's log.
  mmdebstrap --verbose --mode="$mode" --variant="$variant" --architectures="$architectures" \
    --setup-hook="$pins" --include="$include" ${hooks[@]+"${hooks[@]}"} --skip=output/dev \
    --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' \
    "$suite" "$partial" "$(sources_file)" </dev/null ||
    die "mmdebstrap cannot make the Debian 12 $kind root ($mode mode); its output is above"
  # Roots of an earlier recipe or other sources are not used again.
  rm -f -- "$cache_dir/debian12-$kind-"*.tar*
  mv -- "$partial" "$tarball"
}

ensure_root() {
  local tarball key
  describe "$1"
  key=$(
    echo "$recipe $suite $1 $variant $architectures $include ${hooks[*]} $inputs"
    cat "$(sources_file)"
  ) || exit 1
  tarball=$cache_dir/debian12-$1-$(sha256sum <<<"$key" | cut -c1-16).$extension
  mkdir -p "$cache_dir"
  # Builds side by side (make -j) that all miss the root make it once: the
  # others wait here, and then find it.
  exec {lock}>"$cache_dir/lock.$1"
  flock "$lock"
  [[ -f $tarball ]] || make_root "$1" "$tarball" >&2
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
  export clean_env
  export -f in_root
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
