#!/usr/bin/env bash
# Builds state_bench and pass_bench (optimised), generates a site-like tree of
# 100,000 and of 1,000,000 files, and on each times bench/pass's pass over the
# unchanged tree, then saving (whole, and with one file changed, as after an
# early pass) and loading the state of that tree; prints the ratios against
# the pass. The 1,000,000-file tree takes a few GB of disk and
# a minute or two to generate.
# Usage: bench/state/run.sh [build-folder] [sizes...]   (default: build-bench 100000 1000000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(100000 1000000)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pass_bench state_bench >"$build/state_bench.build.log" 2>&1 ||
    { cat "$build/state_bench.build.log"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/wendlemoor-state-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

for n in "${sizes[@]}"; do
    echo "== $n files"
    rm -rf "$tmp/tree"
    "$build/bench/state/state_bench" --make-tree "$tmp/tree" --files "$n"
    "$build/bench/pass/pass_bench" --dir "$tmp/tree" --files "$n" --runs 3 >"$tmp/pass.txt"
    "$build/bench/state/state_bench" --dir "$tmp/tree" --runs 5 | tee "$tmp/state.txt"
    pass=$(awk '/^pass \(best/ {print $(NF-1)}' "$tmp/pass.txt")
    save=$(awk '/^save \(best/ {print $5}' "$tmp/state.txt")
    load=$(awk '/^load \(best/ {print $5}' "$tmp/state.txt")
    one=$(awk '/^one file changed/ {print $4}' "$tmp/state.txt")
    awk -v p="$pass" -v s="$save" -v l="$load" -v o="$one" 'BEGIN {
        printf "pass over the tree     %.3f s (bench/pass, best of 3)\n", p
        printf "ratio save/pass        %.2fx (whole write; time, lower is better; aim <= 0.5x)\n", s / p
        printf "ratio load/pass        %.2fx (time, lower is better; aim <= 0.5x)\n", l / p
        printf "ratio one-change/pass  %.4fx (CPU time of a save with one file changed, lower is better; aim <= %.4fx: 10 ms)\n",
            o / 1000 / p, 0.010 / p }'
done
