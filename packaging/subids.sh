#!/bin/sh
# Usage: subids.sh WHO COMMAND...: COMMAND with subordinate ids, which sbuild, autopkgtest and
# unshare --map-auto map to a root's other users. Root has none in /etc/subuid: it gets a range
# that no user's covers, so that no user may write into its roots, in a mount namespace of
# COMMAND's own, on a tmpfs that goes with it. A user must have them.
set -eu
who=$1
shift
# The first 65536 ids from 1000000000 (past useradd's SUB_UID_MAX) that no line of either file
# covers.
free=$(cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: '
  { from[NR] = $2; to[NR] = $2 + $3 }
  END { start = 1000000000
    for (moved = 1; moved;) { moved = 0
      for (i in from) if (from[i] < start + 65536 && to[i] > start) { start = to[i]; moved = 1 } }
    print start }')
if [ "$(id -u)" = 0 ]; then
  exec unshare --mount --propagation private sh -c 'mount -t tmpfs cpu-monitor-ids /tmp &&
    echo "root:$0:65536" >/tmp/ids && mount --bind /tmp/ids /etc/subuid &&
    mount --bind /tmp/ids /etc/subgid && umount /tmp && exec "$@"' "$free" "$@"
fi
user=$(id -un)
grep -qs "^$user:" /etc/subuid && grep -qs "^$user:" /etc/subgid || {
  echo "$who: /etc/subuid and /etc/subgid give $user no subordinate ids, which a root's other" \
    "users need; as root, run:" \
    "usermod --add-subuids $free-$((free + 65535)) --add-subgids $free-$((free + 65535)) $user" >&2
  exit 1
}
exec "$@"
