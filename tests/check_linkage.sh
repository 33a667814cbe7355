#!/bin/sh
# What the monitor needs at run time: a dynamic build, a loader and only what tests/linkage.txt
# gives its architecture (cmake/architectures.txt's ARM target whose readelf pattern it matches, or
# else this machine's); a static one, nothing. Usage: check_linkage.sh BINARY dynamic|static
set -eu
binary=$1 kind=$2 here=$(dirname "$0") status=0
fail() { echo "$binary ($arch): $*" >&2; status=1; }
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -s -d ' ')
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
arch=$(readelf -h "$binary" | awk 'NR == FNR { if (!/^#/) arch[$4] = $1; next }
  { for (pattern in arch) if ($0 ~ pattern) print arch[pattern] }' \
  "$here/../cmake/architectures.txt" -)
arch=${arch:-$(dpkg --print-architecture)}
if [ "$kind" = static ]; then
  [ -z "$needed$interpreter" ] ||
    fail "needs [$needed] and the loader [$interpreter], expected neither"
else
  allowed=$(sed -n "s/^$arch //p" "$here/linkage.txt")
  [ -n "$allowed" ] || { echo "tests/linkage.txt says nothing of $arch" >&2; exit 1; }
  extra=$(printf '%s\n' $needed | grep -vxF "$(printf '%s\n' $allowed)" | paste -s -d ' ')
  [ -z "$extra" ] || fail "needs $extra, which tests/linkage.txt does not allow: $allowed"
  [ -n "$interpreter" ] || fail "has no loader"
fi
# A 32-bit build must use the C library's 64-bit file offsets, inode numbers and times, or fstat
# fails on a node whose inode number passes 32 bits. _FORTIFY_SOURCE checks some calls: __open64_2.
if [ "$kind" = dynamic ] && readelf -h "$binary" | grep -q 'Class: *ELF32'; then
  imported=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')
  for symbols in 'open64|__open64_2' fopen64 __fstat64_time64; do
    printf '%s\n' "$imported" | grep -Eqx "$symbols" || fail "imports none of: $symbols"
  done
  old=$(printf '%s\n' "$imported" | grep -Ex 'open|fopen|fstat|fstat64' | paste -s -d ' ')
  [ -z "$old" ] || fail "imports $old, of the 32-bit forms"
fi
[ $status -eq 0 ] &&
  echo "$binary ($arch): ${needed:-no shared libraries}${interpreter:+, loader $interpreter}"
exit $status
