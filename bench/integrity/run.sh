#!/usr/bin/env bash
# What the server holds, the real program (wendlemoor-sync) against the
# anchors named in integrity_bench.py, in the same run: 100 cuts over
# pyftpdlib, vsftpd, the SFTP server, Pure-FTPd and ProFTPD; resume after a
# cut at 60 % of 1 GiB; the cost of safe replace on 1,000 x 4 KiB; compare
# over 100,000 files against lftp mirror -R --dry-run.
# Usage: bench/integrity/run.sh [--parts cuts,resume,cost,compare] [--cuts 100]
#        [--servers pyftpdlib,vsftpd,sftp,pure-ftpd,proftpd] [--rounds 3]
# Build folder: $BUILD_DIR or build-bench. As root, vsftpd is started, and
# Pure-FTPd and ProFTPD are unpacked from their packages (servers.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
for tool in lftp ss ssh-keygen; do
    command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps" >&2; exit 1; }
done
if [ "$(id -u)" -eq 0 ]; then
    "$root/bench/integrity/servers.sh" >/dev/null || echo "(Pure-FTPd and ProFTPD could not be unpacked)"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target wendlemoor-sync >"$build/integrity.build.log" 2>&1 ||
    { cat "$build/integrity.build.log"; exit 1; }
exec /usr/bin/python3 "$root/bench/integrity/integrity_bench.py" --build "$build" "$@"
