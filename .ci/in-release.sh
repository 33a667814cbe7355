#!/usr/bin/env bash
# Usage: in-release.sh [--bare] COMMAND [ARGUMENT...]: COMMAND, as root, in a clone of this checkout
# (its uncommitted edits to tracked files too) at /build/cpu-monitor, in a container of the Debian
# release that packaging/releases.txt names first, on a fresh copy of packaging/debian-root.sh's
# root ci or, with --bare, bare. The copy is on a tmpfs in debian-root.sh run's namespaces, so
# however the run ends, nothing is left.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=ci
[[ ${1-} != --bare ]] || { kind=bare && shift; }
(($#)) || { echo "usage: in-release.sh [--bare] COMMAND [ARGUMENT...]" >&2 && exit 1; }
# Outside a user namespace, so that the suite's runs as nobody can make one inside.
((EUID == 0)) || { echo "in-release: entering the container takes root" >&2 && exit 1; }
read -r DEBIAN_RELEASE version < <(awk '!/^#/ && NF { print $1, $2; exit }' packaging/releases.txt)
export DEBIAN_RELEASE
cache=${XDG_CACHE_HOME:-$HOME/.cache}/cpu-monitor

# The environment in the root is a fresh login's, with the settings of the project's own that the
# caller gave; the ci root's compilers' results are kept beside the roots.
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 "TERM=${TERM:-dumb}")
passed=(WERROR V JOBS NO_SKIPS SKIP_WHERE DEB_BUILD_OPTIONS)
compiled=()
if [[ $kind == ci ]]; then
  passed+=(CMAKE_{C,CXX}_COMPILER_LAUNCHER CCACHE_BASEDIR CCACHE_NOHASHDIR)
  environment+=(CCACHE_DIR=/var/cache/cpu-monitor-ccache)
  compiled=(--bind "$cache/ccache-debian$version-ci" /var/cache/cpu-monitor-ccache)
  mkdir -p "${compiled[1]}"
fi
for variable in "${passed[@]}"; do
  [[ -z ${!variable+set} ]] || environment+=("$variable=${!variable}")
done

# bwrap pivots into the copy, as a container runtime would, with a /dev, a /proc and a PID namespace
# of its own, whose PID 1 is COMMAND: in a chroot the kernel would give the suite's runs as nobody
# no user namespace. COMMAND mounts a plain /proc over bwrap's, which binds over parts of its own,
# so that the user namespaces inside (the suite's runs, sbuild's builds) may mount theirs.
# bwrap sets no_new_privs: a setuid newuidmap gains nothing there, so only root's mmdebstrap and
# sbuild map subordinate ids inside.
# shellcheck disable=SC2016 # for the shell in run's namespaces
exec bash packaging/debian-root.sh run "$kind" "$cache/in-release" bash -euc '
  git clone --quiet --no-hardlinks "$0" "$ROOT/build/cpu-monitor"
  git -C "$0" diff HEAD | git -C "$ROOT/build/cpu-monitor" apply --allow-empty
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
  exec bwrap --cap-add ALL --dev-bind "$ROOT" / --dev /dev --perms 1777 --tmpfs /dev/shm \
    --proc /proc --ro-bind /sys /sys --unshare-pid --as-pid-1 --unshare-ipc \
    --chdir /build/cpu-monitor "$@"' "$PWD" "${compiled[@]}" -- \
  sh -c 'mount -t proc proc /proc && exec "$@"' sh env -i "${environment[@]}" "$@"
