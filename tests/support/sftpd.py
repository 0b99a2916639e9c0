#!/usr/bin/python3
"""SFTP server for tests, on loopback (asyncssh), started by tests/support/SftpServer.

Binds an ephemeral port and prints it as the first line on stdout. Exits when
its stdin closes. Serves --root as "/" to one user, with a password and/or the
keys of an authorized_keys file. --log gets one line per step, so tests can see
how far a client came: "connect", "auth user <name>" (the first thing a client
sends once it has accepted the host key), "password <name> ok|refused",
"login <name>", "open <path>", "close <path>", "refused <path> ...",
"disconnect".
"""
import argparse
import asyncio
import os
import sys
import threading
import warnings

warnings.simplefilter("ignore")  # asyncssh's imports of old ciphers
import asyncssh  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--host-key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", default="")
    p.add_argument("--authorized-keys", default="")
    p.add_argument("--read-only-folder", action="append", default=[])
    args = p.parse_args()
    root = os.path.realpath(args.root)
    locked = [os.path.join(root, f) for f in args.read_only_folder]
    for f in locked:
        os.makedirs(f, exist_ok=True)
    logf = open(args.log, "a", buffering=1, errors="backslashreplace")

    def log(text):
        logf.write(text + "\n")

    def show(path):
        return path.decode("utf-8", "backslashreplace") if isinstance(path, bytes) else path

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            log("connect %s:%d" % conn.get_extra_info("peername")[:2])

        def connection_lost(self, exc):
            log("disconnect")

        def begin_auth(self, username):
            log("auth user " + username)
            return True

        def password_auth_supported(self):
            return bool(args.password)

        def validate_password(self, username, password):
            ok = username == args.user and password == args.password
            log("password %s %s" % (username, "ok" if ok else "refused"))
            return ok

        def auth_completed(self):
            log("login")

    class Sftp(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=root)

        def open(self, path, pflags, attrs):
            real = os.path.realpath(os.fsdecode(self.map_path(path)))
            if (pflags & asyncssh.FXF_WRITE) and any(
                    real == f or real.startswith(f + os.sep) for f in locked):
                # The server runs as root, which file modes do not stop.
                log("refused %s permission" % show(path))
                raise asyncssh.SFTPError(asyncssh.FX_PERMISSION_DENIED, "Permission denied")
            log("open " + show(path))
            return super().open(path, pflags, attrs)

        def close(self, file_obj):
            log("close")
            return super().close(file_obj)

    async def start():
        server = await asyncssh.listen(
            args.host, 0, server_factory=Server, server_host_keys=[args.host_key],
            authorized_client_keys=args.authorized_keys or None,
            sftp_factory=Sftp, allow_scp=False)
        print(server.sockets[0].getsockname()[1], flush=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    loop = asyncio.new_event_loop()
    loop.run_until_complete(start())
    loop.run_forever()


if __name__ == "__main__":
    main()
