#!/bin/sh
# Runs a test binary with a /tmp of its own, a tmpfs that goes with it
# however it ends, so that the scratch folders of a killed test leave
# nothing behind. CTest starts every GoogleTest binary through this.
# Usage: scratch-box.sh SOURCE_DIR BUILD_DIR -- COMMAND [ARGUMENT...]
# More in doc/developing.md, "The tests' sandbox".
set -eu

[ $# -ge 4 ] && [ "$3" = -- ] || {
  echo "usage: scratch-box.sh SOURCE_DIR BUILD_DIR -- COMMAND [ARGUMENT...]" >&2
  exit 2
}
source_dir=$1 build_dir=$2
shift 3

# The binary runs in a PID namespace of its own, whose first process,
# bwrap, ends with it; the kernel then kills all that is left there, the
# runs' own bwraps too, at whatever step of their set-up a kill found them.
# unshare makes that namespace, and a plain /proc for it: bwrap's --proc,
# as root, binds folders over parts of it, and a run as another user, in a
# user namespace, could then mount no /proc of its own. It forks, so that
# bwrap and not the binary is the first process, and the namespace goes
# with unshare when that is killed, as by CTest's timeout.
user=
[ "$(id -u)" -eq 0 ] || user=--map-current-user
box="unshare $user --pid --fork --kill-child --mount-proc -- bwrap --dev-bind / /"
box="$box --perms 1777 --tmpfs /tmp --unsetenv TMPDIR --die-with-parent"

# shellcheck disable=SC2086 # $box is words
if ! failure=$($box -- true 2>&1); then
  # Where bwrap can make no namespace (a plain chroot, a container that
  # forbids them), the binary runs as it is, with its scratch where TMPDIR
  # says (CTest names the build folder), and each case that needs a
  # namespace skips and says why.
  if ! command -v bwrap >/dev/null || ! bwrap --dev-bind / / --tmpfs /tmp -- true 2>/dev/null; then
    exec "$@"
  fi
  # Where bwrap can, a box that cannot be made fails the binary, saying
  # why, rather than leave it unboxed.
  echo "scratch-box.sh: cannot make the test binary's box: $failure" >&2
  exit 1
fi

# The private /tmp hides a checkout below it; it is bound again at its own
# path. A TMPDIR below /tmp would be hidden too: the tests need none.
set -- -- "$@"
for dir in "$build_dir" "$source_dir"; do
  case $dir/ in
    /tmp/*) set -- --bind "$dir" "$dir" "$@" ;;
  esac
done
# shellcheck disable=SC2086
exec $box "$@"
