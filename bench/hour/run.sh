#!/usr/bin/env bash
# The scripted hour: 200 files owed, the server down for 30 minutes, then a
# wrong password for 10, then fixed; the hour compressed 100 times (waits,
# retries and pauses scaled alike). Prints the lines of pane 1 and of the
# history, and the history itself.
# Usage: bench/hour/run.sh [scale] (default 0.01: the hour in 36 s).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-hour-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target hour_bench >/dev/null
exec "$build/bench/hour/hour_bench" "${1:-0.01}"
