#!/usr/bin/env bash
# Builds pass_bench (optimised) and runs it over generated trees of 10,000 and
# 100,000 files; prints both runs and the RSS growth per known file.
# Usage: bench/pass/run.sh [build-folder]   (default: build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pass_bench >"$build/pass_bench.build.log" 2>&1 ||
    { cat "$build/pass_bench.build.log"; exit 1; }

run() {
    echo "== $1 files"
    "$build/bench/pass/pass_bench" --files "$1" --runs 5 | tee "$build/pass_bench.$1.txt"
}
run 10000
run 100000

rss() { awk '/^RSS after/ {print $5}' "$build/pass_bench.$1.txt"; }
small=$(rss 10000)
large=$(rss 100000)
awk -v s="$small" -v l="$large" 'BEGIN {
    printf "RSS growth             %.1f bytes per known file from 10,000 to 100,000 files (path included)\n",
        (l - s) * 1024 / 90000 }'
