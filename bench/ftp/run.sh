#!/usr/bin/env bash
# Builds and runs the upload benchmark: 1,000 files of 4 KiB and one 256 MiB
# file, through TFtpClient and through the curl command line, each over one
# connection. Usage: bench/ftp/run.sh [rounds] (default 7).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-ftp-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ftp_bench >/dev/null
exec "$build/bench/ftp/ftp_bench" "${1:-7}"
