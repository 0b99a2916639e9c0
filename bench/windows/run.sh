#!/usr/bin/env bash
# The Windows programs under Wine against the Linux ones, in one run: the
# first pass of `startstop` over 1,000 new files of 4 KiB to the same local
# pyftpdlib server, whole processes, in interleaved rounds; every round's
# upload is checked byte for byte. The anchor is a minimal curl loop built
# with the same toolchain (anchor.c), run under Wine too: what sending costs
# there at all. Prints the medians, the time a file and the ratios.
#
#   bench/windows/run.sh [rounds]      (default 5)
#
# Needs scripts/windows build (build-windows/) and scripts/build (build/).
# WINDOWS_BEFORE=DIR adds the wendlemoor-sync.exe of another Windows build
# folder (an earlier version's, packaged there) to the same run; WINDOW=0
# leaves the window rows out. SERVER_CALLS=1 adds one traced run of each
# Wine row of wendlemoor-sync and the anchor after the rounds: the wine
# server's requests (WINEDEBUG=+server; every process of the prefix,
# start-up included) a file, and how many of them open the mount manager.
# wendlemoor-sync exits when its pass is done; the window stays open after
# `startstop`, so its time is taken until the server holds every file.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
rounds=${1:-5}
linux=${LINUX_BUILD:-build}
win=${WINDOWS_BUILD:-build-windows}
before=${WINDOWS_BEFORE:-}
window=${WINDOW:-1}
server_calls=${SERVER_CALLS:-0}

[ -x "$linux/headless/wendlemoor-sync" ] || scripts/build "$linux" >/dev/null
[ -x "$win/bin/wendlemoor-sync.exe" ] || scripts/windows --dir "$win" build
prefix=$(ls -d "${XDG_CACHE_HOME:-$HOME/.cache}"/wendlemoor/win64_*[0-9a-f] | head -1)
wine_dir=$(dirname "$(ls /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 2>/dev/null | head -1)")
# The build folder's own prefix, where scripts/windows keeps it.
WINEPREFIX=${XDG_CACHE_HOME:-$HOME/.cache}/wendlemoor/wine-$(realpath -m "$win" | sha256sum | cut -c1-12)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
WINEPATH="$(winpath "$prefix/bin");$(winpath "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")");$(winpath "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")")"
export WINEPATH QT_PLUGIN_PATH
QT_PLUGIN_PATH=$(winpath "$prefix/plugins")
"$wine_dir/wineserver" -p

work=$(mktemp -d -t wendlemoor-winbench-XXXXXX)
cleanup() {
  [ -n "${ftpd_pid:-}" ] && kill "$ftpd_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  "$wine_dir/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display <"$work/display"
export DISPLAY=:$display

mkdir -p "$work/site" "$work/served"
for i in $(seq -w 1 1000); do head -c 4096 /dev/urandom >"$work/site/f$i.bin"; done
coproc FTPD { exec /usr/bin/python3 "$root/tests/support/ftpd.py" --root "$work/served" \
  --log /dev/null --user bench --password "bench pw"; }
read -r port <&"${FTPD[0]}"
ftpd_pid=$FTPD_PID

# Each program runs from a folder of its own with its wendlemoor.ini beside it.
mkdir -p "$work/lin" "$work/winapp"
cp "$linux/headless/wendlemoor-sync" "$linux/window/wendlemoor" "$work/lin/"
cp -r "$win/package/Wendlemoor-"*/. "$work/winapp/" 2>/dev/null ||
  { scripts/windows --dir "$win" package >/dev/null; cp -r "$win/package/Wendlemoor-"*/. "$work/winapp/"; }
ini() {
  cat <<INI
[Bench]
Hostname=127.0.0.1:$port
Username=bench
Password=bench pw
Localdir=$1
Hostdir=/
Filename=*.*
Watch=0
INI
}
ini "$work/site" >"$work/lin/wendlemoor.ini"
ini "$(winpath "$work/site")" >"$work/winapp/wendlemoor.ini"
if [ -n "$before" ]; then
  mkdir -p "$work/winbefore"
  cp -r "$before/package/Wendlemoor-"*/. "$work/winbefore/"
  ini "$(winpath "$work/site")" >"$work/winbefore/wendlemoor.ini"
fi
# The anchor, beside the programs' DLLs.
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/winapp/anchor.exe" "$root/bench/windows/anchor.c" \
  -I"$prefix/include" -L"$prefix/lib" -lcurl

fresh() {
  find "$work/served" -mindepth 1 -delete
  rm -rf "$work/state" \
    "$WINEPREFIX"/drive_c/users/*/AppData/Local/Wendlemoor
}
now_ms() { date +%s%3N; }
check() {
  diff -rq "$work/site" "$work/served" >/dev/null || { echo "bench: $1 did not send every file intact" >&2; exit 1; }
}
wait_served() {
  local deadline=$(( $(now_ms) + 120000 ))
  until [ "$(find "$work/served" -type f | wc -l)" -ge 1000 ] && diff -rq "$work/site" "$work/served" >/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}
run_sync_linux() { XDG_STATE_HOME=$work/state "$work/lin/wendlemoor-sync" startstop >/dev/null; }
run_sync_win() { "$wine_dir/wine64" "$work/winapp/wendlemoor-sync.exe" startstop >/dev/null 2>&1; }
run_sync_before() { "$wine_dir/wine64" "$work/winbefore/wendlemoor-sync.exe" startstop >/dev/null 2>&1; }
run_anchor() {
  "$wine_dir/wine64" "$work/winapp/anchor.exe" "$1" "ftp://127.0.0.1:$port/" "$(winpath "$work/site")" 1000 \
    bench "bench pw" >/dev/null 2>&1
}
run_anchor_wait() { run_anchor wait; }
run_anchor_poll() { run_anchor poll; }
run_window() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  wait_served || { kill "$pid"; echo "bench: the window did not send every file" >&2; exit 1; }
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
}
run_window_linux() { XDG_STATE_HOME=$work/state QT_QPA_PLATFORM=offscreen run_window "$work/lin/wendlemoor" startstop; }
run_window_win() {
  QT_QPA_PLATFORM=windows:fontengine=freetype run_window "$wine_dir/wine64" "$work/winapp/wendlemoor.exe" startstop
}

rows=(sync_linux sync_win anchor_wait anchor_poll)
[ -n "$before" ] && rows+=(sync_before)
[ "$window" = 1 ] && rows+=(window_linux window_win)
declare -A times
for r in $(seq "$rounds"); do
  for what in "${rows[@]}"; do
    fresh
    t=$(now_ms)
    "run_$what"
    times[$what]+="$(( $(now_ms) - t )) "
    check "$what"
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A med
for what in "${rows[@]}"; do med[$what]=$(echo "${times[$what]}" | median); done
ratio() { echo "${med[$1]} / ${med[$2]}" | bc -l; }
row() { # name, key, then the ratios to show
  local name=$1 key=$2
  printf '  %-44s %7d ms  %6.2f ms a file' "$name" "${med[$key]}" "$(echo "${med[$key]} / 1000" | bc -l)"
  shift 2
  local other
  for other in "$@"; do printf '  %6.2fx %s' "$(ratio "$key" "$other")" "${other//_/ }"; done
  echo
}
echo "1,000 x 4 KiB, startstop, median of $rounds rounds (rounds: ${times[sync_win]}ms for the Windows program):"
row "wendlemoor-sync (Linux)" sync_linux
row "wendlemoor-sync.exe (Wine)" sync_win sync_linux anchor_wait
[ -n "$before" ] && row "wendlemoor-sync.exe of $before (Wine)" sync_before sync_linux anchor_wait
row "anchor: curl, curl_multi_wait (Wine)" anchor_wait sync_linux
row "anchor: curl, curl_multi_poll (Wine)" anchor_poll sync_linux anchor_wait
if [ "$window" = 1 ]; then
  row "wendlemoor, the window (Linux)" window_linux
  row "wendlemoor.exe, the window (Wine)" window_win window_linux anchor_wait
fi
if [ "$server_calls" = 1 ]; then
  echo "wine server requests, one traced run each (start-up included):"
  declare -A label=([sync_win]="wendlemoor-sync.exe (Wine)" [anchor_wait]="anchor: curl, curl_multi_wait (Wine)"
    [sync_before]="wendlemoor-sync.exe of $before (Wine)")
  trace_rows=(sync_win anchor_wait)
  [ -n "$before" ] && trace_rows+=(sync_before)
  for what in "${trace_rows[@]}"; do
    trace=$work/trace-$what
    # A server of its own for the run, tracing every request to the file.
    "$wine_dir/wineserver" -k 2>/dev/null || true
    "$wine_dir/wineserver" -w
    fresh
    "$wine_dir/wineserver" -p -d1 2>"$trace"
    "run_$what"
    "$wine_dir/wineserver" -k
    "$wine_dir/wineserver" -w
    check "$what"
    requests=$(grep -E '^[0-9a-f]{4}: [a-z_]+\(' "$trace" | grep -vc ') = ' || true)
    mountmgr=$(grep -c 'open_file_object(.*MountPointManager' "$trace" || true)
    printf '  %-44s %7.1f a file  %5.2f of them opening the mount manager\n' "${label[$what]}" \
      "$(echo "$requests / 1000" | bc -l)" "$(echo "$mountmgr / 1000" | bc -l)"
  done
fi
