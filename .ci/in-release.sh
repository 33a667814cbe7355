#!/usr/bin/env bash
# Usage: in-release.sh [--bare] COMMAND [ARGUMENT...]: COMMAND, as root, in a clone of this checkout
# (its uncommitted changes too) at /build/cpu-monitor, in a container of the Debian release that
# packaging/releases.txt names first. Its root holds what `apt-get build-dep ./` installs and the
# lines of packaging/tools.txt that CI's steps there need; --bare, mmdebstrap's minbase alone, on
# which to try the README's lines. Each root is made once and cached; each run unpacks a copy onto
# a tmpfs in mount and PID namespaces of its own, so however it ends, nothing is left.
set -euo pipefail
cd "$(dirname "$0")/.."
die() {
  echo "in-release: $*" >&2
  exit 1
}
kind=ci
[[ ${1-} != --bare ]] || { kind=bare && shift; }
(($#)) || die "usage: in-release.sh [--bare] COMMAND [ARGUMENT...]"
# Outside a user namespace, so that the suite's runs as nobody can make one inside.
((EUID == 0)) || die "entering the container takes root"
read -r release version < <(awk '!/^#/ && NF { print $1, $2; exit }' packaging/releases.txt)
recipe=1 # bumped when what a root is made of changes below
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor

# The release's sources, from this machine's (packaging/debian-root.sh sources).
sources=$(cat "$(DEBIAN_RELEASE=$release bash packaging/debian-root.sh sources)")

# The steps' tools are these packages of packaging/tools.txt, make lint's and the suite's; ccache
# serves the compilers' launcher that CI sets. debian/control's build dependencies come by
# apt-get build-dep.
if [[ $kind == ci ]]; then
  tools=$(awk '!/^#/ && $1 ~ /^(man-db|git|clang|clang-tidy|clang-format|valgrind)$/ { print $1 }' \
    packaging/tools.txt)
  include=ccache,$(echo $tools | tr ' ' ,)
  hooks=(
    --customize-hook='mkdir -p "$1/tmp/deps/debian"'
    --customize-hook='copy-in debian/control debian/changelog /tmp/deps/debian'
    --customize-hook='chroot "$1" env -i PATH=/usr/sbin:/usr/bin DEBIAN_FRONTEND=noninteractive \
      apt-get build-dep -qq -y /tmp/deps'
    --customize-hook='rm -rf "$1/tmp/deps"')
  inputs=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control)
else
  include= hooks=() inputs=
fi
name=debian$version-$kind
key=$(printf '%s\n' "$recipe $release $kind $include ${hooks[*]}" "$inputs" "$sources")
tarball=$cache_dir/$name-$(sha256sum <<<"$key" | cut -c1-16).tar

make_root() {
  local partial=$cache_dir/$name.partial.$$.tar
  command -v mmdebstrap >/dev/null || die "mmdebstrap is missing: apt-get install mmdebstrap"
  echo "in-release: making the Debian $version root ($kind), once, in $tarball"
  trap "rm -f -- $(printf '%q' "$partial")" EXIT
  trap 'exit 1' INT TERM HUP
  rm -f -- "$cache_dir/$name.partial."* # a run killed while making one
  # mmdebstrap builds on a tmpfs, in namespaces that its mounts and processes end with.
  # shellcheck disable=SC2016 # for unshare's shell
  unshare --mount --propagation private --pid --fork --kill-child \
    sh -c 'mount -t tmpfs cpu-monitor-make "$0" && TMPDIR=$0 exec mmdebstrap "$@"' "$root" \
    --variant=minbase ${include:+--include="$include"} "${hooks[@]}" \
    --customize-hook='rm -f "$1/etc/resolv.conf" "$1/etc/hostname"' --skip=output/dev \
    "$release" "$partial" - <<<"$sources" ||
    die "mmdebstrap cannot make the Debian $version root; its output is above"
  rm -f -- "$cache_dir/$name-"*.tar
  mv -- "$partial" "$tarball"
  trap - EXIT
}
root=$cache_dir/$name-mount
{ mkdir -p "$root" && exec {lock}>"$cache_dir/lock.$name"; } 2>/dev/null ||
  die "cannot write $cache_dir, where the roots are kept: set XDG_CACHE_HOME to a folder of yours"
# Runs side by side share the root; the first that misses it makes it while the others wait. The
# tarball stays open for the unpacking, so that a newer root made meanwhile cannot take it away.
flock -s "$lock"
if [[ ! -f $tarball ]]; then
  flock "$lock"
  [[ -f $tarball ]] || make_root >&2
fi
exec {archive}<"$tarball" {lock}>&-

# The environment in the root is a fresh login's, with the settings of the project's own that the
# caller gave; the compilers' results are kept beside the root.
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 "TERM=${TERM:-dumb}")
for variable in WERROR V JOBS NO_SKIPS SKIP_WHERE DEB_BUILD_OPTIONS; do
  [[ -z ${!variable+set} ]] || environment+=("$variable=${!variable}")
done
compiled=
if [[ $kind == ci ]]; then
  compiled=$cache_dir/ccache-$name
  mkdir -p "$compiled"
  for variable in CMAKE_{C,CXX}_COMPILER_LAUNCHER CCACHE_BASEDIR CCACHE_NOHASHDIR; do
    [[ -z ${!variable+set} ]] || environment+=("$variable=${!variable}")
  done
  environment+=(CCACHE_DIR=/var/cache/cpu-monitor-ccache)
fi
# shellcheck disable=SC2016 # for the container's shell
enter='umount -l /.host && rmdir /.host && cd /build/cpu-monitor && exec "$@"'
export root archive compiled enter checkout=$PWD

# A container as a runtime makes one: the root a tmpfs, a /dev of its own with the host's few
# character devices, a new devpts and shm, a fresh proc (the PID namespace's) and sysfs; then
# pivot_root, and the host's tree unmounted. A chroot would keep the kernel from giving the suite's
# runs as nobody a user namespace. When PID 1 ends, or unshare is killed, the kernel ends the rest,
# and the mounts go with the namespace.
# shellcheck disable=SC2016 # expanded by the container's shell
exec unshare --mount --propagation private --pid --fork --kill-child --ipc bash -euc '
  mount -t tmpfs -o mode=0755 cpu-monitor-release "$root"
  tar -x --numeric-owner -f - -C "$root" <&"$archive"
  eval "exec $archive<&-"
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mkdir -p "$root/dev" && mount -t tmpfs -o mode=0755,nosuid cpu-monitor-dev "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node" && mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev cpu-monitor-shm "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx" && ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin" && ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if [[ -n $compiled ]]; then
    mkdir -p "$root/var/cache/cpu-monitor-ccache"
    mount --bind "$compiled" "$root/var/cache/cpu-monitor-ccache"
  fi
  mkdir -p "$root/build"
  git clone --quiet --no-hardlinks "$checkout" "$root/build/cpu-monitor"
  git -C "$checkout" diff HEAD | git -C "$root/build/cpu-monitor" apply --allow-empty
  cd "$root"
  mkdir .host
  pivot_root . .host
  exec chroot . env -i "${@:1:$0}" sh -c "$enter" sh "${@:$0+1}"
' "${#environment[@]}" "${environment[@]}" "$@"
