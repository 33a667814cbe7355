#!/usr/bin/env bash
# Usage: register-qemu.sh EMULATOR...: ARM programs run under the EMULATORs, qemu-user's static
# builds from packaging/qemu-static.sh, through a binfmt_misc of this user namespace's own, not the
# machine's: qemu's own entry for each, with the emulator opened once (F), so that it runs
# in any root.
set -euo pipefail
said=$(mount -t binfmt_misc cpu-monitor-binfmt /proc/sys/fs/binfmt_misc 2>&1) || {
  echo "register-qemu: cannot mount a binfmt_misc of this user namespace's own, which runs ARM" \
    "programs here without touching the machine's (Linux $(uname -r); 6.7 and later have one):" \
    "$said" >&2
  exit 1
}
for emulator; do
  sed "s|:[^:]*:[^:]*\$|:$emulator:F|" "${emulator%-static}.conf" >/proc/sys/fs/binfmt_misc/register
done
