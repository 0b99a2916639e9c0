#!/usr/bin/env bash
# Upload on save and several connections, the real program against its
# anchors in the same run (see watch_program_bench.py for what is measured):
#   latency from a save to the server at 1,000 and 100,000 files, against an
#   inotifywait + curl loop; idle CPU while watching; Connections=4 against
#   lftp mirror -R --parallel=4; one 1 GiB file against curl -T.
# Usage: bench/watch-program/run.sh [--sizes 1000,100000,1000000] [--writes 30]
#        [--rounds 5] [--big-rounds 3] [--servers pyftpdlib,vsftpd] [--parts ...]
# Build folder: $BUILD_DIR or build-bench. vsftpd is used when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
for tool in inotifywait curl lftp; do
    command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWENDLEMOOR_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target wendlemoor >"$build/watch-program.build.log" 2>&1 ||
    { cat "$build/watch-program.build.log"; exit 1; }
exec /usr/bin/python3 "$root/bench/watch-program/watch_program_bench.py" --build "$build" "$@"
