#!/bin/sh
# The tests' box: runs a test binary or script in a PID namespace and a /tmp of its own, so that
# however it ends, the kernel ends all it started and the tmpfs takes its scratch.
# Usage: scratch-box.sh SOURCE_DIR BUILD_DIR -- COMMAND [ARGUMENT...]
set -eu
# bwrap would take a folder given relative to here from the box's /.
source_dir=$(cd "$1" && pwd) build_dir=$(cd "$2" && pwd)
shift 3
# The probe's findings are the harness's reasons to skip; the first, even empty, says the box ran.
export CPU_MONITOR_NO_NAMESPACE CPU_MONITOR_NO_SECOND_USER=
CPU_MONITOR_NO_NAMESPACE=$(sh "$source_dir/tests/run-staged.sh" --probe) ||
  { [ $? -eq 77 ] && exec "$@"; exit 1; }
# unshare's plain /proc lets a run as another user mount its own (bwrap's --proc binds over parts);
# bwrap is its first process, which --kill-child ends with unshare. The folders are bound again
# over the private /tmp, which would hide them.
in_box() {
  exec unshare $user --pid --fork --kill-child --mount-proc -- \
    bwrap --dev-bind / / --perms 1777 --tmpfs /tmp \
    --bind "$source_dir" "$source_dir" --bind "$build_dir" "$build_dir" --unsetenv TMPDIR -- "$@"
}
user=--map-current-user
if [ "$(id -u)" -eq 0 ]; then
  user=
  # Whether the user nobody can make the runs' namespaces: not where it has no user namespace.
  CPU_MONITOR_NO_SECOND_USER=$(in_box sh "$source_dir/tests/run-staged.sh" --probe --as-nobody) ||
    [ $? -eq 77 ]
fi
in_box "$@"
