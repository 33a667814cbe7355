#!/bin/sh
# Usage: subids.sh WHO COMMAND...: COMMAND with subordinate ids, which sbuild, autopkgtest and
# unshare --map-auto map to a root's other users. Root has none in /etc/subuid: it gets a range in
# a mount namespace of COMMAND's own, on a tmpfs that goes with it. A user must have them.
set -eu
who=$1
shift
if [ "$(id -u)" = 0 ]; then
  exec unshare --mount --propagation private sh -c 'mount -t tmpfs cpu-monitor-ids /tmp &&
    echo root:100000:65536 >/tmp/ids && mount --bind /tmp/ids /etc/subuid &&
    mount --bind /tmp/ids /etc/subgid && umount /tmp && exec "$@"' sh "$@"
fi
user=$(id -un)
grep -qs "^$user:" /etc/subuid && grep -qs "^$user:" /etc/subgid || {
  echo "$who: /etc/subuid and /etc/subgid give $user no subordinate ids, which a root's other" \
    "users need; as root, run:" \
    "usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user" >&2
  exit 1
}
exec "$@"
