#!/usr/bin/env bash
# Installs everything, builds Mirl and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MIRL_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DMIRL_BUILD_TESTS=OFF -DMIRL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/src/mirl" ]; then
    echo "Mirl cannot run yet: the desktop program is not built in this version." >&2
    exit 1
fi
exec "$build/src/mirl"
