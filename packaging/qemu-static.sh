#!/usr/bin/env bash
# Usage: qemu-static.sh NAME...: the path of qemu-user's static build of each emulator NAME
# (qemu-arm, qemu-aarch64), which runs in any root, beside qemu's binfmt_misc entry for it,
# NAME.conf, fetched into the cache once: from qemu-user-static up to Debian 12, from qemu-user,
# whose emulators are static, from Debian 13 on (its qemu-user-static holds links alone).
set -euo pipefail
no_home="HOME is not set: the cache is \$XDG_CACHE_HOME or \$HOME/.cache"
cache=${XDG_CACHE_HOME:-${HOME:?$no_home}/.cache}
cache+=/cpu-monitor
mkdir -p "$cache"
scratch=$(mktemp -d "$cache/qemu.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
# fetch PACKAGE EMULATOR ENTRY: the package's emulator and entry, in the scratch folder.
fetch() {
  local size
  size=$(apt-cache show --no-all-versions "$1" | sed -n 's/^Size: //p' | numfmt --to=si)
  echo "=== fetching $1 (${size}B), for its $name" >&2
  rm -rf -- "${scratch:?}"/*
  (cd "$scratch" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$1" >/dev/null &&
    dpkg-deb --fsys-tarfile "$1"_*.deb | tar -x "./$2" "./$3") 2>/dev/null &&
    [[ -f $scratch/$2 && ! -L $scratch/$2 ]] &&
    mv -- "$scratch/$2" "$cache/$name-static" && mv -- "$scratch/$3" "$cache/$name.conf"
}
for name; do
  [[ -x $cache/$name-static && -f $cache/$name.conf ]] ||
    fetch qemu-user-static "usr/bin/$name-static" "usr/lib/binfmt.d/$name.conf" ||
    fetch qemu-user "usr/bin/$name" "usr/share/qemu/binfmt.d/$name.conf" ||
    { echo "qemu-static: cannot fetch a static $name with apt-get download" >&2 && exit 1; }
  echo "$cache/$name-static"
done
