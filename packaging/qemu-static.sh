#!/usr/bin/env bash
# Usage: qemu-static.sh NAME...: the path of qemu-user's static build of each emulator NAME
# (qemu-arm, qemu-aarch64), which runs in any root, beside qemu's binfmt_misc entry for it,
# NAME.conf; qemu-user-static is fetched into the cache once.
set -euo pipefail
no_home="HOME is not set: the cache is \$XDG_CACHE_HOME or \$HOME/.cache"
cache=${XDG_CACHE_HOME:-${HOME:?$no_home}/.cache}
cache+=/cpu-monitor
mkdir -p "$cache"
scratch=$(mktemp -d "$cache/qemu.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
for name; do
  if [[ ! -x $cache/$name-static || ! -f $cache/$name.conf ]]; then
    size=$(apt-cache show --no-all-versions qemu-user-static | sed -n 's/^Size: //p' |
      numfmt --to=si)
    echo "=== fetching qemu-user-static (${size}B), for its $name" >&2
    (cd "$scratch" &&
      apt-get download -q -o APT::Sandbox::User="$(id -un)" qemu-user-static >/dev/null &&
      dpkg-deb --fsys-tarfile qemu-user-static_*.deb |
      tar -x "./usr/bin/$name-static" "./usr/lib/binfmt.d/$name.conf") ||
      { echo "qemu-static: cannot fetch qemu-user-static with apt-get download" >&2 && exit 1; }
    mv -- "$scratch/usr/bin/$name-static" "$scratch/usr/lib/binfmt.d/$name.conf" "$cache/"
  fi
  echo "$cache/$name-static"
done
