#!/bin/sh
# The tmpfiles.d line that the README and the manual page give for a node
# that every user may use: both give the same line, and systemd-tmpfiles,
# applying it under a umask of 077 below a root of its own, makes a FIFO
# with mode 0666 owned by root.
# Usage: check_tmpfiles.sh SOURCE_DIR
# Another user than root runs it as root of a user namespace of its own, so
# that the node can be given to root; where no such namespace can be made,
# it exits with 77, which CTest takes for a skip.
set -eu
source_dir=$1
if [ "$(id -u)" != 0 ]; then
  unshare --user --map-root-user true 2>/dev/null || {
    echo "cannot make a user namespace here, to give the node to root" >&2
    exit 77
  }
  exec unshare --user --map-root-user sh "$0" "$@"
fi
command -v systemd-tmpfiles >/dev/null || {
  echo "systemd-tmpfiles is missing: apt-get install systemd" >&2
  exit 1
}
readme_line=$(sed -n 's/^ *\(p \/tmp\/pipeOne .*\)$/\1/p' "$source_dir/README.md")
manual_line=$(sed -n 's/^\(p \/tmp\/pipeOne .*\)$/\1/p' "$source_dir/doc/cpu-monitor.1" | sed 's/\\-/-/g')
if [ -z "$readme_line" ] || [ "$readme_line" != "$manual_line" ]; then
  echo "README gives [$readme_line], the manual page [$manual_line]" >&2
  exit 1
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
printf '%s\n' "$readme_line" >"$root/cpu-monitor.conf"
(umask 077 && systemd-tmpfiles --root="$root" --create "$root/cpu-monitor.conf")
made=$(stat -c '%F %a %u' "$root/tmp/pipeOne")
if [ "$made" != 'fifo 666 0' ]; then
  echo "[$readme_line] made [$made], expected [fifo 666 0]" >&2
  exit 1
fi
echo "[$readme_line] makes a FIFO every user may use"
