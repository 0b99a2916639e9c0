#!/usr/bin/python3
"""FTP server for tests, on loopback, started by tests/support/FtpServer.

Binds an ephemeral port and prints it as the first line on stdout. Exits when
its stdin closes, so a crashed test process never leaves it running. The
dialogue goes to --log, one line per command and reply ("<- USER tester",
"-> 331 ...", PASS shown as asterisks), each prefixed with the client's
address so tests can count control connections.

With --tls explicit|implicit it speaks FTP over TLS only (AUTH TLS, or TLS
from the first byte), TLS required on control and data connections.
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--reader", default="")
    p.add_argument("--reader-password", default="")
    p.add_argument("--read-only-folder", action="append", default=[])
    p.add_argument("--tls", choices=["", "explicit", "implicit"], default="")
    p.add_argument("--tls-cert", default="")
    p.add_argument("--tls-key", default="")
    # Another certificate on the data connections than on the control one.
    p.add_argument("--data-tls-cert", default="")
    p.add_argument("--data-tls-key", default="")
    # Listings (MLSD, MDTM, LIST) in this zone's time instead of UTC.
    p.add_argument("--local-times", default="")
    args = p.parse_args()

    log = logging.getLogger("pyftpdlib")
    handler = logging.FileHandler(args.log, errors="backslashreplace")
    handler.setFormatter(logging.Formatter("%(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)
    log.propagate = False

    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    for folder in args.read_only_folder:
        path = os.path.join(args.root, folder)
        os.makedirs(path, exist_ok=True)
        auth.override_perm(args.user, path, perm="elr", recursive=True)
    if args.reader:
        auth.add_user(args.reader, args.reader_password, args.root, perm="elr")

    base = FTPHandler
    if args.tls:
        from pyftpdlib.handlers import TLS_FTPHandler
        base = TLS_FTPHandler

    import hashlib

    cmds = base.proto_cmds.copy()
    for name in ("HASH", "XSHA256", "XSHA1", "XMD5"):
        cmds[name] = dict(perm="r", auth=True, arg=True, help="Syntax: %s <SP> file-name" % name)

    class Handler(base):
        authorizer = auth
        proto_cmds = cmds
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # Hash commands, as servers with a digest module offer them.
            self._extra_feats += ["HASH SHA-256*;SHA-1;MD5", "XSHA256", "XSHA1", "XMD5"]

        # The argument comes as a path of the file system, as for RETR.
        def _digest(self, path, algorithm):
            if not self.fs.isfile(self.fs.realpath(path)):
                self.respond("550 %s is not a file." % self.fs.fs2ftp(path))
                return None
            h = hashlib.new(algorithm)
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 16), b""):
                    h.update(block)
            return h.hexdigest()

        def ftp_HASH(self, line):
            hexdigest = self._digest(line, "sha256")
            if hexdigest is not None:
                path = line
                size = os.path.getsize(path)
                self.respond("213 SHA-256 0-%d %s %s" % (max(size - 1, 0), hexdigest,
                                                        self.fs.fs2ftp(path)))

        def ftp_XSHA256(self, line):
            hexdigest = self._digest(line, "sha256")
            if hexdigest is not None:
                self.respond("250 " + hexdigest)

        def ftp_XSHA1(self, line):
            hexdigest = self._digest(line, "sha1")
            if hexdigest is not None:
                self.respond("250 " + hexdigest)

        def ftp_XMD5(self, line):
            hexdigest = self._digest(line, "md5")
            if hexdigest is not None:
                self.respond("250 " + hexdigest)

        # Names are bytes on Linux: keep bytes that are not UTF-8 as they are.
        unicode_errors = "surrogateescape"
        banner = "Wendlemoor test server ready."
        auth_failed_timeout = 0.1  # the default 3 s delay slows every refused-login test

    if args.local_times:
        import time
        os.environ["TZ"] = args.local_times
        time.tzset()
        Handler.use_gmt_times = False
    if args.tls:
        from pyftpdlib.handlers import TLS_DTPHandler

        class DataHandler(TLS_DTPHandler):
            # pyftpdlib takes a data connection that speaks before the
            # transfer command for a closed one; curl starts the TLS
            # handshake as soon as it connects.
            def readable(self):
                if self._ssl_accepting:
                    return True
                return super().readable()

        if args.data_tls_cert:
            from OpenSSL import SSL

            data_context = SSL.Context(SSL.SSLv23_METHOD)
            data_context.use_certificate_chain_file(args.data_tls_cert)
            data_context.use_privatekey_file(args.data_tls_key)

            def secure_connection(self, ssl_context):
                TLS_DTPHandler.secure_connection(self, data_context)

            DataHandler.secure_connection = secure_connection

        Handler.dtp_handler = DataHandler
        Handler.certfile = args.tls_cert
        Handler.keyfile = args.tls_key
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    if args.tls == "implicit":
        # TLS before the greeting: the banner waits for the handshake.
        def handle(self):
            self.secure_connection(self.ssl_context)

        def handle_ssl_established(self):
            FTPHandler.handle(self)

        def ftp_AUTH(self, line):
            self.respond("503 Already using TLS.")

        Handler.handle = handle
        Handler.handle_ssl_established = handle_ssl_established
        Handler.ftp_AUTH = ftp_AUTH

    server = FTPServer((args.host, 0), Handler)
    server.max_cons = 64
    print(server.socket.getsockname()[1], flush=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
