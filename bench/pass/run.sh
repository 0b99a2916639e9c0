#!/usr/bin/env bash
# Builds pass_bench (optimised) and runs it over generated trees of 10,000 and
# 100,000 files (or the sizes given); prints each run, with the ratio of the
# pass to find -newer in wall and CPU time, and the RSS growth per known file.
# Then the same over a wide tree of leaves, 1,000 folders of $WIDE_FILES files each
# (default 100; WIDE_FILES=1000 for 1,000,000 files), and over one folder of
# 100,000 files. Each row times fdfind too when it is installed.
# Usage: bench/pass/run.sh [build-folder] [sizes...]   (default: build-bench 10000 100000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(10000 100000)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pass_bench >"$build/pass_bench.build.log" 2>&1 ||
    { cat "$build/pass_bench.build.log"; exit 1; }

run() {
    echo "== $1 files"
    "$build/bench/pass/pass_bench" --files "$1" --runs 5 | tee "$build/pass_bench.$1.txt"
}
for n in "${sizes[@]}"; do
    run "$n"
done

wide=${WIDE_FILES:-100}
echo "== 1000 folders x $wide files"
"$build/bench/pass/pass_bench" --wide "1000x$wide" --runs 3 | tee "$build/pass_bench.wide.txt"

echo "== 1 folder x 100000 files"
"$build/bench/pass/pass_bench" --wide 1x100000 --runs 5 | tee "$build/pass_bench.folder.txt"

if [ ${#sizes[@]} -ge 2 ]; then
    rss() { awk '/^RSS after/ {print $5}' "$build/pass_bench.$1.txt"; }
    small=$(rss "${sizes[0]}")
    large=$(rss "${sizes[-1]}")
    awk -v s="$small" -v l="$large" -v a="${sizes[0]}" -v b="${sizes[-1]}" 'BEGIN {
        printf "RSS growth             %.1f bytes per known file from %d to %d files (path included)\n",
            (l - s) * 1024 / (b - a), a, b }'
fi
