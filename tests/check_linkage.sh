#!/bin/sh
# What the monitor needs at run time: a dynamic build, only what
# tests/linkage.txt gives its architecture, and a loader; a static one,
# nothing. Its architecture is the ARM target of cmake/architectures.txt
# whose readelf pattern it matches, or else this machine's.
# Usage: check_linkage.sh BINARY dynamic|static
set -eu
binary=$1 kind=$2 here=$(dirname "$0") status=0
fail() { echo "$binary ($arch): $*" >&2; status=1; }
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -s -d ' ')
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
header=$(readelf -h "$binary")
arch=$(grep -v '^#' "$here/../cmake/architectures.txt" | while read -r name _ _ pattern _; do
  if printf '%s\n' "$header" | grep -Eq "$pattern"; then echo "$name"; break; fi
done)
arch=${arch:-$(dpkg --print-architecture)}
case $kind in
  dynamic)
    allowed=" $(sed -n "s/^$arch //p" "$here/linkage.txt") "
    [ "$allowed" != "  " ] || { echo "tests/linkage.txt says nothing of $arch" >&2; exit 1; }
    for library in $needed; do
      case $allowed in
        *" $library "*) ;;
        *) fail "needs $library, which tests/linkage.txt does not allow:$allowed" ;;
      esac
    done
    [ -n "$interpreter" ] || fail "has no loader" ;;
  *) [ -z "$needed$interpreter" ] || fail "needs [$needed] and the loader [$interpreter], expected neither" ;;
esac
# A 32-bit build must use the C library's 64-bit file offsets, inode numbers
# and times, or fstat fails on a node whose inode number passes 32 bits.
if [ "$kind" = dynamic ] && printf '%s\n' "$header" | grep -q 'Class: *ELF32'; then
  imported=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')
  # _FORTIFY_SOURCE makes some calls of open64 checked ones, __open64_2.
  for symbols in 'open64|__open64_2' fopen64 __fstat64_time64; do
    printf '%s\n' "$imported" | grep -Eqx "$symbols" || fail "imports none of: $symbols"
  done
  for symbol in $(printf '%s\n' "$imported" | grep -Ex 'open|fopen|fstat|fstat64'); do
    fail "imports $symbol, a 32-bit form"
  done
fi
[ $status -eq 0 ] && echo "$binary ($arch): ${needed:-no shared libraries}${interpreter:+, loader $interpreter}"
exit $status
