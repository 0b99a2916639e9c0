#!/usr/bin/env bash
# Builds watch_bench (optimised) and times starting a watch on 100,000 files in
# 1,000 and in 10,000 folders against inotifywait -r -m on the same tree, and
# the CPU time of an idle watch over 10 s.
# Usage: bench/watch/run.sh [build-folder]   (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
command -v inotifywait >/dev/null || { echo "inotifywait missing: run scripts/install-deps" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target watch_bench >"$build/watch_bench.build.log" 2>&1 ||
    { cat "$build/watch_bench.build.log"; exit 1; }

for folders in 1000 10000; do
    echo "== 100000 files in $folders folders"
    "$build/bench/watch/watch_bench" --files 100000 --folders "$folders" --runs "${RUNS:-5}" \
        --idle "${IDLE:-10}"
done
