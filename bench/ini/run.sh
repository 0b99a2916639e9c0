#!/usr/bin/env bash
# Builds ini_bench (optimised) and times start-up's reading of a configuration
# file of 10,000 and 30,000 sections against reading it raw.
# Usage: bench/ini/run.sh [build-folder]   (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ini_bench >"$build/ini_bench.build.log" 2>&1 ||
    { cat "$build/ini_bench.build.log"; exit 1; }
for n in 10000 30000; do
    echo "== $n sections"
    "$build/bench/ini/ini_bench" --sections "$n" --runs 5
done
