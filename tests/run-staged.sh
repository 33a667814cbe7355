#!/bin/sh
# Runs a command in bubblewrap with staged readings at the real sysfs paths and a /tmp of its own.
# --probe, which decides the tests' skips, exits 0 where bwrap can make such a run's namespaces (as
# the user nobody with --as-nobody), and 77 saying why where bwrap's status 1 says it cannot.
set -eu
command -v bwrap >/dev/null ||
  { echo "run-staged.sh: bwrap is missing: apt-get install bubblewrap" >&2; exit 1; }
if [ "${1-}" = --probe ]; then
  case ${2-} in
    '') user= ;;
    --as-nobody) user="setpriv --reuid=65534 --regid=65534 --clear-groups" ;;
    *) echo "usage: run-staged.sh --probe [--as-nobody]" >&2; exit 2 ;;
  esac
  # A user namespace that maps one user alone has no user nobody to become.
  said=$($user true 2>&1) || { echo "there is no user nobody to become here: $said"; exit 77; }
  status=0
  said=$($user bwrap --ro-bind / / --dev /dev --unshare-pid --proc /proc \
    --tmpfs /tmp -- true 2>&1) || status=$?
  case $status in
    0) exit 0 ;;
    1) echo "bwrap can make no namespace here${user:+ as the user nobody}: $said"; exit 77 ;;
    *)
      echo "run-staged.sh: the probe${user:+ as the user nobody}" \
        "failed with status $status: $said" >&2
      exit 1 ;;
  esac
fi
[ "${1-}" = -- ] && [ $# -gt 1 ] || {
  echo "usage: run-staged.sh -- COMMAND [ARGUMENT...], or run-staged.sh --probe [--as-nobody]" >&2
  exit 2
}
# The private /tmp would hide a working folder below it: it is bound again.
case $(pwd -P)/ in
  /tmp/*) set -- --bind "$(pwd -P)" "$(pwd -P)" "$@" ;;
esac
exec bwrap --bind / / --dev /dev --unshare-pid --proc /proc --die-with-parent \
  --tmpfs /sys/class/thermal --dir /sys/class/thermal/thermal_zone0 \
  --perms 0644 --ro-bind-data 3 /sys/class/thermal/thermal_zone0/temp \
  --tmpfs /sys/devices/system/cpu/cpu0 --dir /sys/devices/system/cpu/cpu0/cpufreq \
  --perms 0644 --ro-bind-data 4 /sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq \
  --perms 1777 --tmpfs /tmp "$@" 3<<TEMP 4<<FREQUENCY
45300
TEMP
1800000
FREQUENCY
