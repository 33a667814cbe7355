#!/bin/sh
# bench.sh RUNS [ARCH...] (make bench): one run of the monitor beside plain C built alike, natively
# and under qemu-user for each ARCH; fails where the monitor takes over 1.05 times C's instructions.
# shellcheck disable=SC2086 # $environment, $sensors and the qemu lines are words
set -eu
runs=$1
shift
environment="LC_ALL=C PATH=/usr/bin:/bin"
log=$(mktemp) errors=$(mktemp) rows=$(mktemp)
trap 'rm -f "$log" "$errors" "$rows"' EXIT
sensors=$(sed -n 's/^ *"\(\/sys\/[^"]*\)";$/\1/p' src/sensors.hpp)

# A command in the fixed environment; on failure, what it said and the end of the tool's log.
run() {
  : >"$log"
  env -i $environment "$@" </dev/null >/dev/null 2>"$errors" || {
    cat "$errors" >&2
    tail -n 3 "$log" >&2
    echo "bench.sh: failed: $*" >&2
    exit 1
  }
}

# NAME COMMAND...: its row. Address randomisation, which moves the peak memory by 100 KiB, is off.
native() {
  name=$1
  shift
  run valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" "$@"
  instructions=$(sed -n 's/.*Collected : //p' "$log")
  run strace -f -c -o "$log" "$@"
  calls=$(awk '$NF == "total" { print $4 }' "$log")
  run setarch -R /usr/bin/time -f %M -o "$log" "$@"
  memory=$(cat "$log")
  run hyperfine -N --style none --warmup 10 --runs "$runs" --export-csv "$log" "$*"
  times=$(awk -F, 'NR == 2 { printf "%.0f\t%.0f", $4 * 1e6, $7 * 1e6 }' "$log")
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$instructions" "$calls" "$memory" "$times" >>"$rows"
}

# NAME QEMU-COMMAND-LINE BINARY: the guest's instructions (a translation block each, every run
# logged) and calls; time and memory here say nothing of a board. QEMU 8.1 named -singlestep
# -one-insn-per-tb, and QEMU 10 knows only the new name.
emulated() {
  one_insn=-singlestep
  ! $(echo $2 | cut -d ' ' -f 1) -h | grep -q -- '^-one-insn-per-tb' || one_insn=-one-insn-per-tb
  run $2 $one_insn -d exec,nochain -D "$log" "$3"
  instructions=$(grep -c '^Trace ' "$log" || true)
  run $2 -strace -D "$log" "$3"
  calls=$(grep -cE '^[0-9]+ [a-z0-9_]+\(' "$log" || true)
  printf '%s\t%s\t%s\t-\t-\t-\n' "$1" "$instructions" "$calls" >>"$rows"
}

native /bin/true /bin/true
native "cat (two files)" cat $sensors
native cpu-monitor build/cpu-monitor
native "plain C" build/cpu-monitor-c
native "cpu-monitor (static)" build-static/cpu-monitor
native "plain C (static)" build-static/cpu-monitor-c
for arch; do
  qemu=$(awk -v arch="$arch" '$1 == arch { $1 = $2 = $3 = $4 = ""; print }' cmake/architectures.txt)
  emulated "cpu-monitor ($arch)" "$qemu" "build-$arch/cpu-monitor"
  emulated "plain C ($arch)" "$qemu" "build-$arch/cpu-monitor-c"
done

model=$(sed -n 's/^\(model name\|Model\|CPU part\)[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "cost of one run on $(uname -m), $model, $(nproc) cores, Linux $(uname -r);"
echo "wall time over $runs runs of each native command after 10 warm-up runs;"
echo "every command's environment: $environment"
echo
awk -F '\t' '
  function row(a, b, c, d, e, f) { printf "%-22s %12s %9s %9s %10s %7s\n", a, b, c, d, e, f }
  BEGIN { row("command", "instructions", "syscalls", "peak KiB", "median us", "min us") }
  {
    row($1, $2, $3, $4, $5, $6)
    for (i = 2; i <= 6; ++i) {
      if ($i !~ /^[1-9][0-9]*$/ && ($i != "-" || i < 4))
        failed = failed "FAILED: not measured: " $1 "\n"
      seen[$1, i] = $i
    }
  }
  $1 ~ /^plain C/ {
    monitor = "cpu-monitor" substr($1, 8)
    for (i = 2; i <= 6; ++i) ratio[i] = $i > 0 ? sprintf("%.3f", seen[monitor, i] / $i) : "-"
    row("  ratio", ratio[2], ratio[3], ratio[4], ratio[5], ratio[6])
    if (seen[monitor, 2] > 1.05 * $2) {
      excess = " instructions, more than 1.05 times the " $2 " of " $1
      failed = failed "FAILED: " monitor " takes " seen[monitor, 2] excess "\n"
    }
  }
  END { printf "%s", failed; exit failed != "" }' "$rows"
