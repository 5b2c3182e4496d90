#!/bin/sh
# Builds the benchmarks and runs them, each with its reference and ratio.
# Usage: scripts/bench.sh [build-dir]   (default: build-bench, a Release build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
      -DKELVANE_BUILD_BENCH=ON -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null | awk '{print ($1 > 8) ? 8 : $1}')" >/dev/null
echo "cores: $(nproc)"
for bench in "$build"/bench/kelvane_bench_*; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" --benchmark_counters_tabular=true
done
