#!/usr/bin/env bash
# The program as a user runs it: builds optimised, then
#   1,000 new 4 KiB files, `wendlemoor startstop` against the curl command line;
#   100,000 new files, launch to the first STOR against the engine's own queue;
#   1,000 new files, the window's CPU per file against wendlemoor-sync's;
#   the window's UI thread during a first pass, and its panes after 1,000,000 lines.
# Usage: bench/program/run.sh [rounds] (default 5). Build folder: $BUILD_DIR or build-bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target wendlemoor wendlemoor-sync pass_bench ui_bench >"$build/program.build.log" 2>&1 ||
    { cat "$build/program.build.log"; exit 1; }
rounds=${1:-5}
echo "== first pass, 1,000 new 4 KiB files"
"$root/bench/program/program_bench.py" --build "$build" first-pass --files 1000 --rounds "$rounds"
echo "== first pass, 1,000 new 4 KiB files, FTP over TLS (ftpes://)"
"$root/bench/program/program_bench.py" --build "$build" first-pass --files 1000 --rounds "$rounds" --tls
echo "== first STOR, 100,000 new files"
"$root/bench/program/program_bench.py" --build "$build" first-stor --files 100000 --rounds 3
echo "== CPU per file, the window against wendlemoor-sync, 1,000 new 4 KiB files"
"$root/bench/program/program_bench.py" --build "$build" cpu --files 1000 --rounds "$rounds"
echo "== the window during a first pass, and its panes"
QT_QPA_PLATFORM=offscreen "$build/bench/program/ui_bench" --files 20000
QT_QPA_PLATFORM=offscreen "$build/bench/program/ui_bench" --lines 1000000
