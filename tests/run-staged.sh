#!/bin/sh
# Runs a command in bubblewrap with staged sensor readings at the real sysfs
# paths and a /tmp of its own, which go with the command however it ends:
# for `make demo`, `make bench`, the package checks and CI. The GoogleTest
# cases build their own bwrap command lines. More in doc/developing.md,
# "Staged readings".
# Usage: run-staged.sh [--temp MILLIDEGREES] [--frequency KILOHERTZ] -- COMMAND [ARGUMENT...]
set -eu

usage="usage: run-staged.sh [--temp MILLIDEGREES] [--frequency KILOHERTZ] -- COMMAND [ARGUMENT...]"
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
command -v bwrap >/dev/null || { echo "run-staged.sh: bwrap is missing: apt-get install bubblewrap" >&2; exit 1; }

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
