#!/bin/sh
# The package's tmpfiles.d example: its one line is the manual page's, the README points to it
# where the package installs it, and applied under umask 077 it makes a FIFO of mode 0666 owned
# by root.
set -eu
source_dir=$1
example=$source_dir/doc/examples/tmpfiles.d/cpu-monitor.conf
line=$(grep -v '^#' "$example")
manual=$(sed -n 's/^\(p \/tmp\/pipeOne .*\)$/\1/p' "$source_dir/doc/cpu-monitor.1" |
  sed 's/\\-/-/g')
[ -n "$line" ] && [ "$line" = "$manual" ] ||
  { echo "the example gives [$line], the manual page [$manual]" >&2; exit 1; }
installed=/usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf
tr -s '\n ' '  ' <"$source_dir/README.md" | grep -qF "\`$installed\`" ||
  { echo "the README does not point to $installed" >&2; exit 1; }
command -v systemd-tmpfiles >/dev/null ||
  { echo "systemd-tmpfiles is missing: apt-get install systemd" >&2; exit 1; }
# A line that names no owner leaves the node to whoever applies it: root has nobody apply it, with
# only the capabilities systemd-tmpfiles needs. Another user is root of a user namespace, where it
# is the only user, as is root where no nobody is mapped: there only the type and mode are checked.
nobody='setpriv --reuid=65534 --regid=65534 --clear-groups'
caps=+chown,+fowner,+dac_override apply='' owner=''
if [ "$(id -u)" != 0 ]; then
  [ -z "${CPU_MONITOR_NO_NAMESPACE-}" ] || { echo "$CPU_MONITOR_NO_NAMESPACE"; exit 77; }
  apply='unshare --user --map-root-user'
elif $nobody true 2>/dev/null; then
  apply="$nobody --inh-caps=$caps --ambient-caps=$caps" owner=' %u:%g'
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$example" "$root/cpu-monitor.conf"
(umask 077 && $apply systemd-tmpfiles --root="$root" --create "$root/cpu-monitor.conf")
made=$(stat -c "%F %a$owner" "$root/tmp/pipeOne")
expected="fifo 666${owner:+ 0:0}"
[ "$made" = "$expected" ] || { echo "$example made [$made], expected [$expected]" >&2; exit 1; }
echo "$example, [$line], makes a FIFO of mode 0666${owner:+ owned by root}"
