"""The four FTP servers of the benches, each on loopback, an ephemeral port and
a configuration of the bench's own (never a system service).

pyftpdlib and vsftpd come from bench/watch-program; ProFTPD and Pure-FTPd run
from the folder scripts/install-deps unpacks them into. Every server has the
same shape: host, user, password, fresh(rel, dirs), remote(rel), drop(rel),
stop(). vsftpd, ProFTPD and Pure-FTPd need root (they change to the ftp user).
"""
import os
import pwd
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "watch-program"))
import watch_program_bench as wp  # noqa: E402

PyFtpd, Vsftpd = wp.PyFtpd, wp.Vsftpd
SERVERS = os.environ.get("WENDLEMOOR_SERVERS") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "wendlemoor", "servers")
USER, PASSWORD = wp.USER, wp.PASSWORD


def crypt_hash(password):
    # SHA-512 crypt: what both servers check quickly (pure-pw would pick a slow hash).
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          check=True, capture_output=True).stdout.strip()


class _Unpacked(PyFtpd):
    """A server run from the unpacked package, logging in bench / bench pass
    into a root folder of the ftp user's, chrooted there."""
    PROGRAM = ""

    @classmethod
    def unavailable(cls):
        if not os.access(os.path.join(SERVERS, cls.PROGRAM), os.X_OK):
            return "%s is not unpacked in %s: run scripts/install-deps" % (cls.name, SERVERS)
        if os.geteuid() != 0:
            return "%s needs root to start" % cls.name
        try:
            pwd.getpwnam("ftp")
        except KeyError:
            return "no ftp user to own the uploads"
        return ""

    def __init__(self, work):
        ftp = pwd.getpwnam("ftp")
        self.uid, self.gid = ftp.pw_uid, ftp.pw_gid
        self.base = os.path.join(work, self.name)
        os.makedirs(self.base)
        for d in (work, self.base):
            os.chmod(d, 0o755)
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.root)
        os.chown(self.root, self.uid, self.gid)
        self.top = ""
        self.user, self.password = USER, PASSWORD
        self.log = os.path.join(self.base, "server.log")
        self.proc = None
        for _ in range(5):
            self.port = wp.free_port()
            proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                    stdout=open(self.log, "a"), stderr=subprocess.STDOUT)
            if wp.wait_listener(self.port, proc):
                self.proc = proc
                break
            wp.end(proc)
        if not self.proc:
            raise RuntimeError("%s did not start; see %s" % (self.name, self.log))
        self.host = "127.0.0.1:%d" % self.port

    def handover(self, path):
        for d, _, _ in os.walk(path):
            os.chown(d, self.uid, self.gid)

    def stop(self):
        wp.end(self.proc)

    def passwd(self, home, rest):
        """The one login, in the passwd format both servers read."""
        path = os.path.join(self.base, "passwd")
        with open(path, "w") as f:
            f.write("%s:%s:%d:%d::%s%s\n" % (USER, crypt_hash(PASSWORD), self.uid, self.gid,
                                             home, rest))
        os.chmod(path, 0o600)
        return path


class ProFtpd(_Unpacked):
    name = "ProFTPD"
    PROGRAM = "usr/sbin/proftpd"

    def command(self):
        passwd = self.passwd(self.root, ":/bin/sh")
        conf = os.path.join(self.base, "proftpd.conf")
        with open(conf, "w") as f:
            f.write("ServerType standalone\nServerName bench\nDefaultAddress 127.0.0.1\n"
                    "Port %d\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
                    "PidFile %s/pid\nScoreboardFile %s/scoreboard\nDelayTable none\n"
                    "SystemLog %s/system.log\nTransferLog none\nWtmpLog off\n"
                    "UseReverseDNS off\nAuthOrder mod_auth_file.c\nAuthUserFile %s\n"
                    "RequireValidShell off\nDefaultRoot ~\nAllowOverwrite on\n"
                    "MaxInstances 200\nUmask 022\n"
                    # Its login delay would be timed as the program's.
                    "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n"
                    % (self.port, self.base, self.base, self.base, passwd))
        return [os.path.join(SERVERS, self.PROGRAM), "-n", "-q", "-c", conf]


class PureFtpd(_Unpacked):
    name = "Pure-FTPd"
    PROGRAM = "usr/sbin/pure-ftpd"

    def command(self):
        passwd = self.passwd(self.root + "/./", "::::::::::::")
        pdb = os.path.join(self.base, "passwd.pdb")
        if not os.path.exists(pdb):
            subprocess.run([os.path.join(SERVERS, "usr/bin/pure-pw"), "mkdb", pdb, "-f", passwd],
                           check=True, stdout=subprocess.DEVNULL)
        # -E no anonymous, -H no reverse look-ups, -4 IPv4, -A chroot, -c/-C room
        # for many sessions (the anchor loop logs in for every file).
        return [os.path.join(SERVERS, self.PROGRAM), "-S", "127.0.0.1,%d" % self.port,
                "-l", "puredb:" + pdb, "-E", "-H", "-4", "-A", "-c", "200", "-C", "200"]


def all_classes():
    return [PyFtpd, Vsftpd, ProFtpd, PureFtpd]


def start(cls, work):
    """The server, or None and why not."""
    why = cls.unavailable() if hasattr(cls, "unavailable") else ""
    if why:
        return None, why
    os.makedirs(work, exist_ok=True)
    return cls(work), ""
