#!/usr/bin/python3
"""What the server holds, the program as a user runs it (wendlemoor-sync).

  cuts     --cuts rounds, each a first pass of a site whose server holds an
           older copy of every file, cut at a random moment: the program
           killed (SIGKILL), stopped (SIGTERM, as Stop or closing the window),
           the server killed, or the data connection dropped (its socket
           reset). After each cut every final name on the server must hold
           the old whole file or the new whole file; then `startstop` again
           (the server back, if it was killed) must leave every file equal to
           the local one. The rounds go round the servers: pyftpdlib, vsftpd
           (as root), the SFTP server (asyncssh), and Pure-FTPd and ProFTPD
           where bench/integrity/servers.sh has unpacked them.
  resume   one --resume-mib file (1 GiB) cut by SIGKILL once 60 % of it is on
           the server; the bytes the next run sends to finish it, against the
           file's size.
  cost     1,000 new 4 KiB files, `startstop`, with TempUpload=1 (temporary
           name, size check, rename) against TempUpload=0 (plain store),
           rounds interleaved; the commands per file from the server's log.
  compare  --compare-files files (100,000) of which 1 % differ from the
           server's copy: `wendlemoor-sync compare` must send exactly those;
           its time (and `--dry-run compare`'s) against
           `lftp -e 'mirror -R --dry-run'` on the same trees.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "watch-program"))
import watch_program_bench as wp  # noqa: E402  (servers and process helpers)

PYTHON = wp.PYTHON
TEMP_SUFFIX = ".wendlemoor-part"


# ---------------------------------------------------------------- servers

class Sftpd:
    """The asyncssh server of the tests, the host key pinned in the section."""
    name = "sftp"

    def __init__(self, work):
        self.work = os.path.join(work, "sftpd")
        os.makedirs(self.work)
        self.root = os.path.join(self.work, "root")
        os.makedirs(os.path.join(self.root, "www"))
        key = os.path.join(self.work, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", key + ".pub"],
                             check=True, capture_output=True, text=True).stdout
        self.keys = {"TrustedHostKey": out.split()[1]}
        self.key = key
        self.user, self.password = wp.USER, wp.PASSWORD
        self.top = "www"
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tests/support/sftpd.py"), "--root", self.root,
             "--log", os.path.join(self.work, "log"), "--host-key", self.key, "--user",
             self.user, "--password", self.password],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.host = "sftp://127.0.0.1:%d" % self.port

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stdin.close()
        wp.end(self.proc)


class PyFtpd(wp.PyFtpd):
    keys = {}

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "ftproot")
        os.makedirs(os.path.join(self.root, "www"))
        self.log = os.path.join(work, "ftpd.log")
        self.user, self.password = wp.USER, wp.PASSWORD
        self.top = "www"
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tests/support/ftpd.py"), "--root", self.root,
             "--log", self.log, "--user", self.user, "--password", self.password],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.host = "127.0.0.1:%d" % self.port

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stdin.close()
        wp.end(self.proc)


class Vsftpd(wp.Vsftpd):
    keys = {}

    def __init__(self, work):
        self.work = work
        super().__init__(work)
        self.conf = os.path.join(work, "vsftpd", "vsftpd.conf")

    def start(self):
        """Again on the same root, after it was killed: a new port."""
        with open(self.conf) as f:
            text = f.read()
        for _ in range(5):
            self.port = wp.free_port()
            with open(self.conf, "w") as f:
                f.write(re.sub(r"listen_port=\d+", "listen_port=%d" % self.port, text))
            proc = subprocess.Popen([self.PROGRAM, self.conf], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wp.wait_listener(self.port, proc):
                self.proc = proc
                self.host = "127.0.0.1:%d" % self.port
                return
            wp.end(proc)
        raise RuntimeError("vsftpd did not start again")

    def pids(self):
        return wp.descendants(self.proc.pid)


class Unpacked:
    """ProFTPD (anonymous) or Pure-FTPd (a virtual user), as servers.sh unpacked them."""
    keys = {}

    def __init__(self, work, kind):
        import pwd
        self.name = kind
        self.cache = server_cache()
        self.work = os.path.join(work, kind)
        os.makedirs(self.work)
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "root")
        os.makedirs(os.path.join(self.root, "www"))
        os.chmod(self.root, 0o755)
        ftp = pwd.getpwnam("ftp")
        self.uid, self.gid = ftp.pw_uid, ftp.pw_gid
        self.handover(self.root)
        self.top = "www"
        self.env = dict(os.environ,
                        LD_LIBRARY_PATH=os.path.join(self.cache, "usr/lib/x86_64-linux-gnu"))
        if kind == "pure-ftpd":
            import crypt  # the password file's own hash
            self.user, self.password = wp.USER, wp.PASSWORD
            with open(os.path.join(self.work, "passwd"), "w") as f:
                f.write("%s:%s:%d:%d::%s/./::::::::::::\n"
                        % (self.user, crypt.crypt(self.password, crypt.mksalt(crypt.METHOD_SHA512)),
                           self.uid, self.gid, self.root))
            subprocess.run([os.path.join(self.cache, "usr/bin/pure-pw"), "mkdb",
                            os.path.join(self.work, "pdb"), "-f",
                            os.path.join(self.work, "passwd")], env=self.env, check=True)
        else:
            self.user, self.password = "", ""
        self.start()

    @staticmethod
    def available(kind):
        program = {"pure-ftpd": "usr/sbin/pure-ftpd", "proftpd": "usr/sbin/proftpd"}[kind]
        return os.geteuid() == 0 and os.access(os.path.join(server_cache(), program), os.X_OK)

    def handover(self, path):
        for d, _, files in os.walk(path):
            os.chown(d, self.uid, self.gid)
            for n in files:
                os.chown(os.path.join(d, n), self.uid, self.gid)

    def start(self):
        for _ in range(5):
            self.port = wp.free_port()
            if self.name == "pure-ftpd":
                cmd = [os.path.join(self.cache, "usr/sbin/pure-ftpd"), "-S",
                       "127.0.0.1,%d" % self.port, "-l", "puredb:" + os.path.join(self.work, "pdb"),
                       "-E", "-p", "40000:50000"]
            else:
                conf = os.path.join(self.work, "proftpd.conf")
                with open(conf, "w") as f:
                    f.write(
                        "ServerType standalone\nDefaultAddress 127.0.0.1\nPort %d\n"
                        "User ftp\nGroup nogroup\nScoreboardFile %s/scoreboard\n"
                        "PidFile %s/pid\nUseIPv6 off\nWtmpLog off\nRequireValidShell off\n"
                        "AllowOverwrite on\nAllowStoreRestart on\nDelayEngine off\n"
                        "MaxInstances 100\n"
                        "<Anonymous %s>\n  User ftp\n  Group nogroup\n  UserAlias anonymous ftp\n"
                        "  AllowOverwrite on\n  AllowStoreRestart on\n"
                        "  <Limit WRITE>\n    AllowAll\n  </Limit>\n</Anonymous>\n"
                        % (self.port, self.work, self.work, self.root))
                cmd = [os.path.join(self.cache, "usr/sbin/proftpd"), "-n", "-q", "-c", conf]
            proc = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wp.wait_listener(self.port, proc):
                self.proc = proc
                self.host = "127.0.0.1:%d" % self.port
                return
            wp.end(proc)
        raise RuntimeError(self.name + " did not start")

    def pids(self):
        return wp.descendants(self.proc.pid)

    def stop(self):
        wp.end(self.proc)


def server_cache():
    return os.environ.get("WENDLEMOOR_SERVER_CACHE",
                          os.path.expanduser("~/.cache/wendlemoor-bench-servers"))


def make_servers(work, names):
    out = []
    for n in names:
        try:
            if n == "pyftpdlib":
                out.append(PyFtpd(os.path.join(work, "py")))
            elif n == "vsftpd":
                if wp.Vsftpd.unavailable():
                    print("  (vsftpd: %s)" % wp.Vsftpd.unavailable())
                    continue
                out.append(Vsftpd(os.path.join(work, "vs")))
            elif n == "sftp":
                out.append(Sftpd(work))
            elif Unpacked.available(n):
                out.append(Unpacked(work, n))
            else:
                print("  (%s: not unpacked; run bench/integrity/servers.sh as root)" % n)
        except Exception as e:  # a server that will not start here is named, not fatal
            print("  (%s: %s)" % (n, e))
    return out


# ---------------------------------------------------------------- the program

class Sync:
    """wendlemoor-sync with an INI file of one section and a state folder of its own."""

    def __init__(self, work, build, server, site, **keys):
        self.work = tempfile.mkdtemp(prefix="sync-", dir=work)
        self.exe = os.path.join(build, "headless/wendlemoor-sync")
        self.ini = os.path.join(self.work, "wendlemoor.ini")
        self.state = os.path.join(self.work, "state")
        self.server, self.site, self.keys = server, site, keys
        self.write_ini()

    def write_ini(self):
        s = self.server
        lines = ["[Bench]", "Hostname=" + s.host, "Username=" + s.user, "Password=" + s.password,
                 "Localdir=" + self.site, "Hostdir=/" + s.top + "/", "Filename=*.*", "Watch=0"]
        lines += ["%s=%s" % kv for kv in dict(s.keys, **self.keys).items()]
        with open(self.ini, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.ini, 0o600)

    def launch(self, *args):
        env = dict(os.environ, XDG_STATE_HOME=self.state, HOME=self.work)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return subprocess.Popen([self.exe, "--ini", self.ini] + list(args), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run(self, *args, timeout=1800):
        p = self.launch(*args)
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(repr(seed))
    block = rng.randbytes(1 << 16)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
            block = block[7:] + block[:7]


def tcp_sockets_of(pid):
    """(local port, remote port) of the process's TCP connections on 127.0.0.1."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    out = []
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            lines = f.readlines()[1:]
    except OSError:
        return []  # gone meanwhile
    for line in lines:
        fields = line.split()
        if fields[9] in inodes and fields[3] == "01":  # established
            out.append((int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)))
    return out


def drop_data_connection(pid, control_port):
    """Resets the program's data connection (any but the control one), by its exact ports."""
    for local, remote in tcp_sockets_of(pid):
        if remote != control_port:
            subprocess.run(["ss", "-K", "src", "127.0.0.1", "sport", "=", str(local), "dst",
                            "127.0.0.1", "dport", "=", str(remote)], capture_output=True)
            return True
    return False


# ---------------------------------------------------------------- cuts

SITE_FILES = {"big.bin": 48 << 20, "mid.bin": 3 << 20, "index.html": 9000, "img/logo.png": 70000}


def cuts(args, work, servers, results):
    rng = random.Random(args.seed)
    kinds = ["kill", "stop", "server", "drop"]
    bad, rounds, by = 0, 0, {}
    for i in range(args.cuts):
        server = servers[i % len(servers)]
        kind = kinds[(i // len(servers)) % len(kinds)]
        if kind == "drop" and server.name == "sftp":
            kind = "kill" if i % 2 else "server"  # one SSH connection: a drop is a lost server
        site = tempfile.mkdtemp(prefix="site-", dir=work)
        remote = os.path.join(server.root, server.top)
        old, new = {}, {}
        for rel, size in SITE_FILES.items():
            write(os.path.join(site, rel), size, ("new", i, rel))
            new[rel] = digest(os.path.join(site, rel))
            target = os.path.join(remote, rel)
            write(target, size + 1000, ("old", i, rel))
            old[rel] = digest(target)
        if hasattr(server, "handover"):
            server.handover(remote)
        for d, _, files in os.walk(remote):
            for n in files:
                os.chmod(os.path.join(d, n), 0o666)
        sync = Sync(work, args.build, server, site, FirstPass="all", CreateFolders="1")
        p = sync.launch("startstop")
        # A random moment: a fraction of the big store, or a time after launch.
        temp = os.path.join(remote, "." + "big.bin" + TEMP_SUFFIX)
        deadline = time.monotonic() + 60
        if i % 2 == 0:
            frac = rng.random()
            while time.monotonic() < deadline and p.poll() is None:
                try:
                    if os.path.getsize(temp) >= frac * SITE_FILES["big.bin"]:
                        break
                except OSError:
                    pass
                time.sleep(0.001)
        else:
            time.sleep(rng.random() * args.cut_window)
        cut = p.poll() is None
        if cut:
            if kind == "kill":
                p.kill()
            elif kind == "stop":
                p.send_signal(signal.SIGTERM)
            elif kind == "server":
                for pid in server.pids():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            elif kind == "drop":
                drop_data_connection(p.pid, server.port)
        try:
            p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
        wrong = []
        for rel in SITE_FILES:
            path = os.path.join(remote, rel)
            got = digest(path) if os.path.exists(path) else None
            if got not in (old[rel], new[rel]):
                wrong.append(rel)
        if kind == "server" and cut:
            server.proc.wait()
            server.start()
            sync.write_ini()
            remote = os.path.join(server.root, server.top)
        # Again until all is sent (a resumed store included).
        code, out = 1, ""
        for _ in range(3):
            code, out = sync.run("startstop")
            if code == 0:
                break
        for rel in SITE_FILES:
            path = os.path.join(remote, rel)
            if not os.path.exists(path) or digest(path) != new[rel]:
                wrong.append(rel + " after the restart")
        leftovers = [n for n in os.listdir(remote) if n.endswith(TEMP_SUFFIX)]
        if wrong or code != 0:
            bad += 1
            print("  round %d (%s, %s): %s, exit %d %s" % (i, server.name, kind, wrong, code,
                                                          out[-500:] if code else ""))
        rounds += 1
        by.setdefault((server.name, kind), [0, 0])
        by[(server.name, kind)][0] += 1
        by[(server.name, kind)][1] += bool(cut)
        if leftovers:
            print("  round %d: temporary files left: %s" % (i, leftovers))
        shutil.rmtree(site, ignore_errors=True)
    results["cuts"] = (rounds, bad, by)


def resume(args, work, server, results):
    site = tempfile.mkdtemp(prefix="big-", dir=work)
    size = args.resume_mib << 20
    write(os.path.join(site, "huge.bin"), size, "huge")
    remote = os.path.join(server.root, server.top)
    temp = os.path.join(remote, ".huge.bin" + TEMP_SUFFIX)
    sync = Sync(work, args.build, server, site, FirstPass="all")
    p = sync.launch("startstop")
    while p.poll() is None:
        try:
            if os.path.getsize(temp) >= 0.6 * size:
                break
        except OSError:
            pass
        time.sleep(0.002)
    p.kill()
    p.communicate()
    held = os.path.getsize(temp)
    t0 = time.monotonic()
    code, out = sync.run("startstop")
    took = time.monotonic() - t0
    ok = code == 0 and digest(os.path.join(remote, "huge.bin")) == digest(os.path.join(site, "huge.bin"))
    results["resume"] = (size, held, size - held, ok, took, "resumed at byte" in out)
    os.remove(os.path.join(remote, "huge.bin"))
    shutil.rmtree(site, ignore_errors=True)


def cost(args, work, server, results):
    site = tempfile.mkdtemp(prefix="small-", dir=work)
    # Files of a site, written a while ago: the wait for a fresh file to be
    # quiet (a second at most, once) is not what is measured here.
    an_hour_ago = time.time() - 3600
    for k in range(1000):
        path = os.path.join(site, "d%02d" % (k % 10), "f%04d.html" % k)
        write(path, 4096, ("small", k))
        os.utime(path, (an_hour_ago, an_hour_ago))
    times = {"1": [], "0": []}
    commands = {}
    for r in range(args.rounds):
        for temp in ("1", "0"):
            remote = os.path.join(server.root, server.top)
            shutil.rmtree(remote)
            os.makedirs(remote)
            for k in range(10):
                os.makedirs(os.path.join(remote, "d%02d" % k))
            if hasattr(server, "handover"):
                server.handover(remote)
            for d, _, _ in os.walk(remote):
                os.chmod(d, 0o777)  # vsftpd's local user writes here too
            logged = hasattr(server, "log") and os.path.exists(server.log)
            before = len(open(server.log).readlines()) if logged else 0
            sync = Sync(work, args.build, server, site, FirstPass="all", TempUpload=temp)
            t0 = time.monotonic()
            code, out = sync.run("startstop")
            times[temp].append(time.monotonic() - t0)
            if code != 0:
                print("  cost round failed: " + out[-300:])
            if logged and r == 0:
                lines = open(server.log).readlines()[before:]
                sent = [l for l in lines if " <- " in l]
                commands[temp] = len(sent)
    results.setdefault("cost", []).append(
        (server.name, statistics.median(times["1"]), statistics.median(times["0"]), commands))
    shutil.rmtree(site, ignore_errors=True)


def compare(args, work, server, results):
    n = args.compare_files
    site = tempfile.mkdtemp(prefix="tree-", dir=work)
    remote = os.path.join(server.root, server.top)
    shutil.rmtree(remote)
    rng = random.Random(7)
    differ = set(rng.sample(range(n), n // 100))
    for k in range(n):
        rel = "d%03d/f%06d.html" % (k // 100, k)
        path = os.path.join(site, rel)
        if k % 100 == 0:
            os.makedirs(os.path.dirname(path))
            os.makedirs(os.path.join(remote, os.path.dirname(rel)))
        body = b"x" * (200 + k % 50)
        with open(path, "wb") as f:
            f.write(body)
        with open(os.path.join(remote, rel), "wb") as f:
            f.write(body + (b"!" if k in differ else b""))
    wanted = {"d%03d/f%06d.html" % (k // 100, k) for k in differ}

    def lftp():
        url = "ftp://%s:%s@%s" % (server.user, server.password.replace(" ", "%20"), server.host)
        t0 = time.monotonic()
        subprocess.run(["lftp", "-e", "set net:max-retries 1; mirror -R --dry-run %s /%s/; quit"
                        % (site, server.top), url], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return time.monotonic() - t0

    dry, anchor, full = [], [], []
    for r in range(args.rounds):
        sync = Sync(work, args.build, server, site)
        t0 = time.monotonic()
        code, out = sync.run("--dry-run", "compare")
        dry.append(time.monotonic() - t0)
        would = {l.split(" : ", 1)[1] for l in out.splitlines() if l.startswith("would send : ")}
        if would != wanted:
            print("  dry run would send %d, %d wanted" % (len(would), len(wanted)))
        anchor.append(lftp())
    sync = Sync(work, args.build, server, site)
    before = len(open(server.log).readlines())
    t0 = time.monotonic()
    code, out = sync.run("compare")
    full.append(time.monotonic() - t0)
    stored = set()
    for line in open(server.log).readlines()[before:]:
        m = re.search(r" <- RNTO /%s/(.*)$" % server.top, line)
        if m:
            stored.add(m.group(1).strip())
    results["compare"] = (n, len(wanted), len(stored), stored == wanted, statistics.median(dry),
                          statistics.median(anchor), full[0], code)
    shutil.rmtree(site, ignore_errors=True)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build", required=True)
    a.add_argument("--parts", default="cuts,resume,cost,compare")
    a.add_argument("--cuts", type=int, default=100)
    a.add_argument("--cut-window", type=float, default=1.5)
    a.add_argument("--servers", default="pyftpdlib,vsftpd,sftp,pure-ftpd,proftpd")
    a.add_argument("--resume-mib", type=int, default=1024)
    a.add_argument("--compare-files", type=int, default=100000)
    a.add_argument("--rounds", type=int, default=3)
    # The cost's servers: pyftpdlib, and any of vsftpd, pure-ftpd, proftpd.
    a.add_argument("--cost-servers", default="pyftpdlib")
    a.add_argument("--seed", type=int, default=17)
    args = a.parse_args()
    parts = args.parts.split(",")
    results = {}
    work = tempfile.mkdtemp(prefix="wendlemoor-integrity-")
    os.chmod(work, 0o755)
    servers = []
    try:
        if "cuts" in parts:
            servers = make_servers(work, args.servers.split(","))
            print("cuts over: " + ", ".join(s.name for s in servers))
            cuts(args, work, servers, results)
        py = next((s for s in servers if s.name == "pyftpdlib"), None) or PyFtpd(
            tempfile.mkdtemp(prefix="py-", dir=work))
        if py not in servers:
            servers.append(py)
        if "resume" in parts:
            resume(args, work, py, results)
        if "cost" in parts:
            for name in args.cost_servers.split(","):
                if name == "pyftpdlib":
                    cost(args, work, py, results)
                    continue
                named = [s for s in servers if s.name == name] or make_servers(work, [name])
                for s in named:
                    if s not in servers:
                        servers.append(s)
                    cost(args, work, s, results)
        if "compare" in parts:
            compare(args, work, py, results)
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)

    if "cuts" in results:
        rounds, bad, by = results["cuts"]
        print("cuts: %d rounds, %d with a final name holding anything but the old or the new "
              "whole file, or a file unequal after the restart" % (rounds, bad))
        for (name, kind), (count, cut) in sorted(by.items()):
            print("  %-10s %-7s %3d rounds, %3d cut mid-pass" % (name, kind, count, cut))
    if "resume" in results:
        size, held, sent, ok, took, said = results["resume"]
        print("resume: %d MiB cut at %.1f %%; the next run sent %.1f %% of the file (%.1f s), "
              "%s%s" % (size >> 20, 100.0 * held / size, 100.0 * sent / size, took,
                        "whole and equal" if ok else "NOT EQUAL",
                        "" if said else ", no resume line"))
    for name, temp, plain, commands in results.get("cost", []):
        per = {k: v / 1000.0 for k, v in commands.items()}
        print("cost on %s: 1,000 x 4 KiB, TempUpload=1 %.2f s against TempUpload=0 %.2f s: "
              "%.2fx (aim 1.3x)%s" % (name, temp, plain, temp / plain,
                                      "; commands per file %.1f against %.1f"
                                      % (per.get("1", 0), per.get("0", 0)) if per else ""))
    if "compare" in results:
        n, wanted, stored, exact, dry, anchor, full, code = results["compare"]
        print("compare: %d files, %d differ; compare sent %d (%s), exit %d, %.2f s; "
              "--dry-run compare %.2f s against lftp mirror -R --dry-run %.2f s: %.2fx"
              % (n, wanted, stored, "exactly those" if exact else "NOT those", code, full, dry,
                 anchor, dry / anchor))


if __name__ == "__main__":
    main()
