#!/usr/bin/env bash
# Thirty minutes of lasting causes, compressed (every pause, wait and retry
# scaled alike): a first run whose remote subfolders are missing
# (CreateFolders=0) for 15 minutes, then the folders made and large files
# saved onto a server whose disk is full for 10 minutes, then room again.
# vsftpd serves a tmpfs of 1 MiB mounted for the run (root needed; it is
# unmounted at the end). Prints the lines of pane 1, pane 2, standard error
# and the history, and the commands the server received, by verb.
# Usage: bench/causes/run.sh [scale] (default 0.01: the 30 minutes in 18 s).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-causes-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target causes_bench >/dev/null
exec "$build/bench/causes/causes_bench" "${1:-0.01}"
