#!/bin/sh
# Checks what the monitor needs at run time: for a dynamic build, only what
# tests/linkage.txt gives its architecture, and a loader; for a static one,
# nothing at all. The architecture is the ARM target of
# cmake/architectures.txt whose readelf pattern the binary matches, or else
# this machine's.
# Usage: check_linkage.sh BINARY dynamic|static
set -eu
binary=$1 kind=$2
here=$(dirname "$0")

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
header=$(readelf -h "$binary")
arch=$(grep -v '^#' "$here/../cmake/architectures.txt" | while read -r name _ _ pattern _; do
  if printf '%s\n' "$header" | grep -Eq "$pattern"; then echo "$name"; break; fi
done)
arch=${arch:-$(dpkg --print-architecture)}

status=0
case $kind in
  dynamic)
    allowed=" $(sed -n "s/^$arch //p" "$here/linkage.txt") "
    [ "$allowed" != "  " ] || { echo "tests/linkage.txt says nothing of $arch" >&2; exit 1; }
    for library in $needed; do
      case $allowed in
        *" $library "*) ;;
        *) echo "$binary ($arch) needs $library, which tests/linkage.txt does not allow:$allowed" >&2; status=1 ;;
      esac
    done
    [ -n "$interpreter" ] || { echo "$binary has no loader" >&2; status=1; } ;;
  static)
    [ -z "$needed$interpreter" ] || { echo "$binary needs [$needed] and the loader [$interpreter], expected neither" >&2; status=1; } ;;
  *) echo "unknown kind: $kind" >&2; exit 2 ;;
esac
# A 32-bit binary must use the C library's 64-bit file offsets, inode
# numbers and times: without them, fstat fails on a node whose inode number
# does not fit in 32 bits.
if [ "$kind" = dynamic ] && printf '%s\n' "$header" | grep -q 'Class: *ELF32'; then
  imported=" $(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | tr '\n' ' ')"
  # _FORTIFY_SOURCE makes some calls of open64 checked ones, __open64_2.
  for symbols in 'open64 __open64_2' fopen64 __fstat64_time64; do
    found=false
    for symbol in $symbols; do
      case $imported in *" $symbol "*) found=true ;; esac
    done
    [ $found = true ] || { echo "$binary imports none of: $symbols" >&2; status=1; }
  done
  for symbol in open fopen fstat fstat64; do
    case $imported in
      *" $symbol "*) echo "$binary imports $symbol, a 32-bit form" >&2; status=1 ;;
    esac
  done
fi
[ $status -eq 0 ] && echo "$binary ($arch): ${needed:-no shared libraries}${interpreter:+, loader $interpreter}"
exit $status
