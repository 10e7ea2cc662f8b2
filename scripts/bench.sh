#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MIRL_BENCH_BUILD_DIR:-$root/build/bench}"

bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRL_TEST_BUILD=ON \
      -DMIRL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/*_bench; do
    [ -x "$b" ] && "$b" "$@"
done
