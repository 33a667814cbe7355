#!/bin/sh
# Checks what the monitor needs at run time: the C library and the loader
# alone for a dynamic build, nothing at all for a static one. A C++ runtime,
# libm or libgcc_s among them would make every run cost more.
# Usage: check_linkage.sh BINARY dynamic|static
set -eu
binary=$1
kind=$2

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')

case $kind in
  dynamic) expected_needed='libc.so.6 ' ;;
  static) expected_needed='' ;;
  *) echo "unknown kind: $kind" >&2; exit 2 ;;
esac

status=0
if [ "$needed" != "$expected_needed" ]; then
  echo "$binary needs [$needed], expected [$expected_needed]" >&2
  status=1
fi
if [ "$kind" = static ] && [ -n "$interpreter" ]; then
  echo "$binary asks for the loader $interpreter, expected none" >&2
  status=1
fi
if [ "$kind" = dynamic ] && [ -z "$interpreter" ]; then
  echo "$binary has no loader" >&2
  status=1
fi
# A 32-bit binary must use the C library's 64-bit file offsets, inode
# numbers and times: without them, fstat fails on a node whose inode number
# does not fit in 32 bits.
if [ "$kind" = dynamic ] && readelf -h "$binary" | grep -q 'Class: *ELF32'; then
  imported=" $(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | tr '\n' ' ')"
  for symbol in open64 fopen64 __fstat64_time64; do
    case $imported in
      *" $symbol "*) ;;
      *) echo "$binary does not import $symbol" >&2; status=1 ;;
    esac
  done
  for symbol in open fopen fstat fstat64; do
    case $imported in
      *" $symbol "*) echo "$binary imports $symbol, a 32-bit form" >&2; status=1 ;;
    esac
  done
fi
[ $status -eq 0 ] && echo "$binary: ${needed:-no shared libraries}${interpreter:+, loader $interpreter}"
exit $status
