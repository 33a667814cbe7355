#!/bin/sh
# The tmpfiles.d file that the package ships as an example, for a node that
# every user may use: its one line is the one that the manual page gives,
# the README points to it where the package installs it, and
# systemd-tmpfiles, applying the file as it is under a
# umask of 077 below a root of its own, makes a FIFO with mode 0666 owned
# by root, user and group.
# Usage: check_tmpfiles.sh SOURCE_DIR
# A line that names no owner leaves the node to whoever applies it, so root
# applies it as another user that keeps only the capabilities that
# systemd-tmpfiles needs: the node is root's only if the line says so.
# Another user than root applies it as root of a user namespace of its own,
# where that user is the only one, so root either way: there the check is
# of the type and mode only, and says so. Where no such namespace can be
# made, it exits with 77, which CTest takes for a skip.
set -eu
source_dir=$1
applier=
if [ "${2-}" = --in-namespace ]; then
  :
elif [ "$(id -u)" = 0 ]; then
  # nobody, not root: the owner that a line of "-" would give; root of a
  # user namespace that maps one user alone, as a user's package build is,
  # has no nobody, and checks as a user's namespace does.
  setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null && applier=65534
else
  unshare --user --map-root-user true 2>/dev/null || {
    echo "cannot make a user namespace here, to give the node to root" >&2
    exit 77
  }
  exec unshare --user --map-root-user sh "$0" "$source_dir" --in-namespace
fi
command -v systemd-tmpfiles >/dev/null || {
  echo "systemd-tmpfiles is missing: apt-get install systemd" >&2
  exit 1
}
example=$source_dir/doc/examples/tmpfiles.d/cpu-monitor.conf
# Comments aside, the example is that one line.
example_line=$(grep -v '^#' "$example")
manual_line=$(sed -n 's/^\(p \/tmp\/pipeOne .*\)$/\1/p' "$source_dir/doc/cpu-monitor.1" | sed 's/\\-/-/g')
if [ -z "$example_line" ] || [ "$example_line" != "$manual_line" ]; then
  echo "the example gives [$example_line], the manual page [$manual_line]" >&2
  exit 1
fi
installed=/usr/share/doc/cpu-monitor/examples/tmpfiles.d/cpu-monitor.conf
tr '\n' ' ' <"$source_dir/README.md" | tr -s ' ' | grep -qF "\`$installed\`" || {
  echo "the README does not point to $installed" >&2
  exit 1
}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$example" "$root/cpu-monitor.conf"
if [ -n "$applier" ]; then
  caps=+chown,+fowner,+dac_override
  (umask 077 && setpriv --reuid="$applier" --regid="$applier" --clear-groups \
    --inh-caps="$caps" --ambient-caps="$caps" \
    systemd-tmpfiles --root="$root" --create "$root/cpu-monitor.conf")
  made=$(stat -c '%F %a %u:%g' "$root/tmp/pipeOne")
  expected='fifo 666 0:0'
  checked='a FIFO of root'"'"'s that every user may use'
else
  (umask 077 && systemd-tmpfiles --root="$root" --create "$root/cpu-monitor.conf")
  made=$(stat -c '%F %a' "$root/tmp/pipeOne")
  expected='fifo 666'
  checked='a FIFO that every user may use (its owner is checked only as root)'
fi
if [ "$made" != "$expected" ]; then
  echo "$example made [$made], expected [$expected]" >&2
  exit 1
fi
echo "$example, [$example_line], makes $checked"
