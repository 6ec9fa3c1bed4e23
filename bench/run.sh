#!/usr/bin/env bash
# Benchmarks vexmarl against an I/O floor, `base64 -w 72` and, where it is
# installed, `openssl base64 -e`, on a RAM-backed folder and on a disk
# file system, after checking that vexmarl's target is right.
# usage: bench/run.sh [SIZES_MIB [ROUNDS]]   (default 100,1024 MiB, 9 rounds)
# SIZES_MIB is one size or several, with commas between. BENCH_DISK names
# the folder on disk (default: the build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${1:-100,1024}
rounds=${2:-9}

scripts/deps bench
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXMARL_TESTS=OFF -DVEXMARL_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" >/dev/null
# The same program with the encoder capped at AVX2 (or NEON) and at the
# scalar path, so that each path is timed end to end.
for cap in avx2 scalar; do
  cmake -S . -B "$build-$cap" -DCMAKE_BUILD_TYPE=Release -DVEXMARL_TESTS=OFF -DVEXMARL_KERNEL=$cap >/dev/null
  cmake --build "$build-$cap" --parallel "${JOBS:-$(nproc)}" --target vexmarl >/dev/null
done

# Each size is timed in two places, side by side: a RAM-backed folder
# (/dev/shm where there is one), where the kernel's page work is all the
# I/O, and a folder on a disk file system (BENCH_DISK, by default the
# build folder), where most users keep their files.
parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent=${TMPDIR:-/tmp}
ram=$(mktemp -d "$parent/vexmarl-bench-XXXXXX")
disk=$(mktemp -d "${BENCH_DISK:-$build}/vexmarl-bench-XXXXXX")
trap 'rm -rf "$ram" "$disk"' EXIT

checked=
for size in ${sizes//,/ }; do
  head -c "$((size * 1024 * 1024))" /dev/urandom >"$ram/source"
  cp "$ram/source" "$disk/source"
  if [ -z "$checked" ]; then
    # A benchmark of wrong output is worthless: the target must be the
    # system tool's 72-column text with CR before each LF.
    base64 -w 72 "$ram/source" | sed 's/$/\r/' >"$ram/expected"
    for bin in "$build" "$build-avx2" "$build-scalar"; do
      for work in "$ram" "$disk"; do
        "$bin/vexmarl" "$work/source" "$work/target"
        if ! cmp -s "$work/target" "$ram/expected"; then
          echo "$bin/vexmarl's target in $work differs from the expected text" >&2
          exit 1
        fi
        rm -f "$work/target"
      done
    done
    echo "target checked: $(wc -c <"$ram/expected") bytes, identical to base64 -w 72 with CR LF"
    rm -f "$ram/expected"
    checked=yes
    # Google Benchmark's own report starts with a page about the
    # machine; its figures are printed in the benchmark's own table.
    "$build/bench/to64_bench" --benchmark_min_time=0.2 --benchmark_format=json >"$ram/to64.json"
    python3 bench/compare.py --to64 "$ram/to64.json"
  fi
  python3 bench/compare.py "$build" "$rounds" "$ram" "$disk"
done
