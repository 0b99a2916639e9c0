#!/usr/bin/python3
"""twisted's or aioftp's FTP server for tests, on 127.0.0.1.

Binds an ephemeral port and prints it as the first line on stdout. Exits when
its stdin closes, so a crashed test process never leaves it running. One
login (--user, --password) whose root is --root, writable.
"""
import argparse
import os
import sys
import threading


def exit_when_stdin_closes():
    def wait():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=wait, daemon=True).start()


def twisted_server(args):
    from twisted.cred import checkers, portal
    from twisted.internet import reactor
    from twisted.protocols import ftp
    from twisted.python import filepath

    class Realm(ftp.BaseFTPRealm):
        def getHomeDirectory(self, avatarId):
            return filepath.FilePath(args.root)

    checker = checkers.InMemoryUsernamePasswordDatabaseDontUse()
    checker.addUser(args.user, args.password)
    p = portal.Portal(Realm(args.root), [checker])
    factory = ftp.FTPFactory(p)
    factory.allowAnonymous = False
    listening = reactor.listenTCP(0, factory, interface="127.0.0.1")
    print(listening.getHost().port, flush=True)
    reactor.run()


def aioftp_server(args):
    import asyncio
    import pathlib

    import aioftp

    async def run():
        user = aioftp.User(
            args.user,
            args.password,
            base_path=pathlib.Path(args.root),
            permissions=[aioftp.Permission("/", readable=True, writable=True)],
        )
        server = aioftp.Server([user])
        await server.start("127.0.0.1", 0)
        port = server.server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await server.serve_forever()

    asyncio.run(run())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["twisted", "aioftp"])
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", default=os.devnull)
    args = p.parse_args()
    # Tracebacks of refused transfers go to the log, not the test's output.
    sys.stderr = open(args.log, "a", buffering=1)
    exit_when_stdin_closes()
    (twisted_server if args.kind == "twisted" else aioftp_server)(args)


if __name__ == "__main__":
    main()
