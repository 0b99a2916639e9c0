#!/usr/bin/env bash
# Builds and runs the headless benchmark: wendlemoor-sync's first pass of
# 1,000 new files of 4 KiB against the curl command line, both whole
# processes over one connection. Usage: bench/headless/run.sh [rounds] (default 7).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-headless-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target headless_bench >/dev/null
exec "$build/bench/headless/headless_bench" "${1:-7}"
