#!/usr/bin/env bash
# Benchmarks vexmarl against an I/O floor, `base64 -w 72` and, where it is
# installed, `openssl base64 -e`, after checking that vexmarl's target is
# right. usage: bench/run.sh [SIZE_MIB [ROUNDS]]   (default 256 MiB, 7 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-256}
rounds=${2:-7}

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

# A RAM-backed folder where there is one, so that the disk is not measured.
parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent=${TMPDIR:-/tmp}
work=$(mktemp -d "$parent/vexmarl-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/source"

# A benchmark of wrong output is worthless: the target must be the system
# tool's 72-column text with CR before each LF.
base64 -w 72 "$work/source" | sed 's/$/\r/' >"$work/expected"
for bin in "$build" "$build-avx2" "$build-scalar"; do
  "$bin/vexmarl" "$work/source" "$work/target"
  if ! cmp -s "$work/target" "$work/expected"; then
    echo "$bin/vexmarl's target differs from the expected text" >&2
    exit 1
  fi
done
echo "target checked: $(wc -c <"$work/target") bytes, identical to base64 -w 72 with CR LF"
rm -f "$work/target" "$work/expected"

# Google Benchmark's own report starts with a page about the machine;
# its figures are printed in the benchmark's own table instead.
"$build/bench/to64_bench" --benchmark_min_time=0.2 --benchmark_format=json >"$work/to64.json"
python3 bench/compare.py --to64 "$work/to64.json"
python3 bench/compare.py "$build" "$work/source" "$work" "$rounds"
