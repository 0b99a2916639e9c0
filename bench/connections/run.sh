#!/usr/bin/env bash
# A first pass of 100,000 files over 8 and 4 connections, the real program
# (wendlemoor-sync) against lftp mirror -R --parallel=N and rclone copy
# --transfers N in the same rounds, each round checked byte for byte on the
# server; an incomplete round fails the bench (see connections_bench.py).
# Usage: bench/connections/run.sh [--files 100000] [--connections 8,4]
#        [--rounds 5] [--servers vsftpd,pure-ftpd] [--max-clients 4]
# Build folder: $BUILD_DIR or build-bench. Run as root (the servers change
# to the ftp user); Pure-FTPd is used where scripts/install-deps unpacked it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
for tool in lftp rclone; do
    command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target wendlemoor-sync >"$build/connections.build.log" 2>&1 ||
    { cat "$build/connections.build.log"; exit 1; }
exec /usr/bin/python3 "$root/bench/connections/connections_bench.py" --build "$build" "$@"
