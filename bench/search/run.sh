#!/usr/bin/env bash
# Runs the built search benchmark at 10,000 and at 100,000 files (1,000
# folders each): times against find, and memory that should not grow with the
# number of files. Builds nothing: point BUILD_DIR at a configured build with
# bench_search built (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bench/search/bench_search
if [ ! -x "$bin" ]; then
  echo "no $bin: build the bench_search target first" >&2
  exit 1
fi
for files in 10000 100000; do
  echo "== $files files"
  "$bin" --files "$files" --folders 1000 --runs "${RUNS:-5}" "$@"
done
