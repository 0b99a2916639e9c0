#!/usr/bin/env bash
# Unpacks ProFTPD and Pure-FTPd from their Debian packages into a cache
# folder for the integrity bench: their packages conflict with vsftpd's (each
# provides ftp-server), and the bench starts them itself, on loopback, with a
# configuration of its own. Nothing is installed; run as root.
# Cache: $WENDLEMOOR_SERVER_CACHE or ~/.cache/wendlemoor-bench-servers.
set -euo pipefail
cache=${WENDLEMOOR_SERVER_CACHE:-$HOME/.cache/wendlemoor-bench-servers}
mkdir -p "$cache/debs"
cd "$cache/debs"
packages=(proftpd-core libhiredis0.14 libmemcached11 libmemcachedutil2 pure-ftpd libsodium23)
for p in "${packages[@]}"; do
    ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download "$p" >/dev/null
done
for deb in ./*.deb; do
    dpkg-deb -x "$deb" "$cache"
done
echo "servers unpacked in $cache:"
ls "$cache/usr/sbin"
