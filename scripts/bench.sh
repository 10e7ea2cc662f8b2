#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MIRL_BENCH_BUILD_DIR:-$root/build/bench}"

bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRL_TEST_BUILD=ON >/dev/null
benches=$(sed -n 's/^ *add_executable(\([a-z_]*_bench\) .*/\1/p' "$root/bench/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $benches
for b in $benches; do
    "$build/bench/$b" "$@"
done
