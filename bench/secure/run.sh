#!/usr/bin/env bash
# Builds and runs the secure upload benchmark: 1,000 files of 4 KiB and one
# 1 GiB file over FTPS (explicit, vsftpd when it can run here, else pyftpdlib)
# and SFTP (asyncssh), through TFtpClient and through the curl command line.
# Usage: bench/secure/run.sh [rounds] [big file MiB] (default 5, 1024).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-secure-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target secure_bench >/dev/null
exec "$build/bench/secure/secure_bench" "${1:-5}" "${2:-1024}"
