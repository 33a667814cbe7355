#!/usr/bin/env bash
# Usage: register-qemu.sh FLAGS EMULATOR...: ARM programs run under the EMULATORs (qemu-aarch64 or
# qemu-arm, -static or not) through a binfmt_misc of this user namespace's own, not the machine's.
set -euo pipefail
said=$(mount -t binfmt_misc cpu-monitor-binfmt /proc/sys/fs/binfmt_misc 2>&1) || {
  echo "register-qemu: cannot mount a binfmt_misc of this user namespace's own, which runs ARM programs here without touching the machine's (Linux $(uname -r); 6.7 and later have one): $said" >&2
  exit 1
}
for emulator in "${@:2}"; do
  # The ELF header of a 32-bit ARM or a 64-bit AArch64 executable.
  class=1 machine=28
  [[ ${emulator##*/} != qemu-aarch64* ]] || class=2 machine=b7
  echo ":${emulator##*/}:M::\x7fELF\x0$class\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x$machine\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$emulator:$1" \
    >/proc/sys/fs/binfmt_misc/register
done
