#!/bin/sh
# The tests' box: runs a test binary, or a test script, as the first
# process but one of a PID namespace of its own, with a /tmp of its own, so
# that however it ends, the kernel ends every process it started and the
# tmpfs goes with its scratch. A native test binary started by hand puts
# itself in it; CTest starts a cross build's through it, before its emulator.
# Usage: scratch-box.sh SOURCE_DIR BUILD_DIR -- COMMAND [ARGUMENT...]
# More in doc/developing.md, "The tests' sandbox".
set -eu

[ $# -ge 4 ] && [ "$3" = -- ] || {
  echo "usage: scratch-box.sh SOURCE_DIR BUILD_DIR -- COMMAND [ARGUMENT...]" >&2
  exit 2
}
source_dir=$1 build_dir=$2
shift 3

# What the probe finds, the harness takes as its reasons to skip; the first
# variable, set even empty, also tells a test binary that it is in its box.
# A probe that fails otherwise (no bwrap) fails the command.
status=0
CPU_MONITOR_NO_NAMESPACE=$(sh "$source_dir/tests/run-staged.sh" --probe) || status=$?
case $status in
  0) ;;
  # Where no namespace can be made, the command runs as it is, with its
  # scratch where TMPDIR says (CTest names the build folder).
  77) export CPU_MONITOR_NO_NAMESPACE CPU_MONITOR_NO_SECOND_USER=; exec "$@" ;;
  *) exit 1 ;;
esac

# unshare makes the PID namespace, with a plain /proc: bwrap's --proc, as
# root, binds folders over parts of it, and a run as another user, in a user
# namespace, could then mount no /proc of its own. It forks, so that bwrap,
# not the command, is the first process, and kills it when it is killed
# itself, as by CTest's timeout. The private /tmp hides a checkout below it,
# which is bound again at its own path.
user=
[ "$(id -u)" -eq 0 ] || user=--map-current-user
# Runs the command given in the box, in place of this shell.
in_box() {
  set -- -- "$@"
  for dir in "$build_dir" "$source_dir"; do
    case $dir/ in
      /tmp/*) set -- --bind "$dir" "$dir" "$@" ;;
    esac
  done
  exec unshare $user --pid --fork --kill-child --mount-proc -- bwrap --dev-bind / / \
    --perms 1777 --tmpfs /tmp --unsetenv TMPDIR "$@"
}
# As root, whether the user nobody can make the runs' namespaces in the box
# too: not where the kernel gives it no user namespace, as in a chroot.
CPU_MONITOR_NO_SECOND_USER=
if [ "$(id -u)" -eq 0 ]; then
  CPU_MONITOR_NO_SECOND_USER=$(in_box sh "$source_dir/tests/run-staged.sh" --probe --as-nobody) ||
    [ $? -eq 77 ]
fi
export CPU_MONITOR_NO_NAMESPACE CPU_MONITOR_NO_SECOND_USER
in_box "$@"
