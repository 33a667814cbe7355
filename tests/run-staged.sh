#!/bin/sh
# Runs a command in bubblewrap with staged sensor readings at the real sysfs
# paths and a /tmp of its own, which go with the command however it ends:
# for `make demo`, `make bench`, the package checks and CI. With --probe,
# tells whether bwrap can make the namespaces that such a run needs, as this
# user or as the user nobody: the one place that decides the tests' skips.
# More in doc/developing.md, "The tests' sandbox".
# Usage: run-staged.sh [--temp MILLIDEGREES] [--frequency KILOHERTZ] -- COMMAND [ARGUMENT...]
#        run-staged.sh --probe [--as-nobody]
set -eu

usage="usage: run-staged.sh [--temp MILLIDEGREES] [--frequency KILOHERTZ] -- COMMAND [ARGUMENT...]
       run-staged.sh --probe [--as-nobody]"
command -v bwrap >/dev/null || { echo "run-staged.sh: bwrap is missing: apt-get install bubblewrap" >&2; exit 1; }
# The probe exits 0 where bwrap can, and 77, saying why, where bwrap fails
# (its status 1: a plain chroot, a container or a policy that forbids
# namespaces); anything else is not a reason to skip, and fails the caller.
if [ "${1-}" = --probe ]; then
  user=
  case $# in
    1) ;;
    2) [ "$2" = --as-nobody ] || { echo "$usage" >&2; exit 2; }
       user="setpriv --reuid=65534 --regid=65534 --clear-groups" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  # A user namespace that maps one user alone has no user nobody to become.
  if [ -n "$user" ] && ! said=$($user true 2>&1); then
    echo "there is no user nobody to become here: $said"
    exit 77
  fi
  status=0
  said=$($user bwrap --ro-bind / / --dev /dev --unshare-pid --proc /proc --tmpfs /tmp -- true 2>&1) || status=$?
  case $status in
    0) exit 0 ;;
    1) echo "bwrap can make no namespace here${user:+ as the user nobody}: $said"; exit 77 ;;
    *) echo "run-staged.sh: the probe${user:+ as the user nobody} failed with status $status: $said" >&2; exit 1 ;;
  esac
fi

temp=45300 frequency=1800000
while [ $# -gt 0 ]; do
  case $1 in
    --temp) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; temp=$2; shift 2 ;;
    --frequency) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; frequency=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

# The private /tmp hides a folder below it, such as a checkout there: the
# working folder is bound again at its own path, so that the command finds
# its files by paths in or below it, relative or absolute; any other path
# below /tmp is hidden.
set -- -- "$@"
here=$(pwd -P)
case $here/ in
  /tmp/*) set -- --bind "$here" "$here" "$@" ;;
esac

# Each reading reaches bwrap on a descriptor of its own, and becomes a file
# of mode 0644, which any user may read.
exec bwrap --bind / / --dev /dev --unshare-pid --proc /proc --die-with-parent \
  --tmpfs /sys/class/thermal --dir /sys/class/thermal/thermal_zone0 \
  --perms 0644 --ro-bind-data 3 /sys/class/thermal/thermal_zone0/temp \
  --tmpfs /sys/devices/system/cpu/cpu0 --dir /sys/devices/system/cpu/cpu0/cpufreq \
  --perms 0644 --ro-bind-data 4 /sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq \
  --perms 1777 --tmpfs /tmp "$@" 3<<TEMP 4<<FREQUENCY
$temp
TEMP
$frequency
FREQUENCY
