#!/usr/bin/env bash
# Installs everything, builds Mirl for the tests and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MIRL_TEST_BUILD_DIR:-$root/build/test}"
jobs=$(nproc)

bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMIRL_TEST_BUILD=ON -DMIRL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
