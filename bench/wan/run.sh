#!/usr/bin/env bash
# The issue's rows over a line with a round trip, and at a million files: the
# real programs against their anchors in the same run, through
# bench/wan/delay_proxy.py at each round trip (see wan_bench.py for the rows).
# Usage: bench/wan/run.sh [--rtts 0,20,50,100] [--rounds 3] [--parts check,save,...]
#        [--idle-minutes 4] [--pure-runs 20] [--million 1000000] ...
# Build folder: $BUILD_DIR or build-bench. vsftpd, ProFTPD and Pure-FTPd need
# root; ProFTPD and Pure-FTPd are unpacked by scripts/install-deps.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
for tool in inotifywait curl lftp openssl; do
    command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target wendlemoor wendlemoor-sync pass_bench state_bench \
    >"$build/wan.build.log" 2>&1 || { cat "$build/wan.build.log"; exit 1; }
exec /usr/bin/python3 "$root/bench/wan/wan_bench.py" --build "$build" "$@"
