#!/usr/bin/python3
"""Upload on save and several connections, the program as a user runs it.

Every figure is taken beside its anchor in the same run, on loopback:

  latency      a tree of N files (100 per folder, all old, so the first pass
               only records them); `wendlemoor start`, then 4 KiB files written
               at random moments into random folders; from each file's close
               until all its bytes are on the server. Anchor: an
               `inotifywait -m -r` + `curl -T` loop on the same tree and server,
               with the same writes (same seed).
  idle         after the first pass, the CPU time of the program (and of the
               anchor loop) over --idle seconds without a change.
  connections  1,000 new 4 KiB files, `wendlemoor startstop` with Connections=4
               (and =1) from launch until the last file is complete, against
               `lftp -e 'mirror -R --parallel=4 ...'`; rounds interleaved.
  big          one 1 GiB file, Connections=4, against `curl -T`.

connections and big run against pyftpdlib, and against vsftpd when it is
installed and we are root.
"""
import argparse
import math
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"  # the one with pyftpdlib, whatever is first in PATH
USER, PASSWORD = "bench", "bench pass"
CLK_TCK = os.sysconf("SC_CLK_TCK")
OLD = time.time() - 40 * 86400


# ---------------------------------------------------------------- servers

class PyFtpd:
    name = "pyftpdlib"

    def __init__(self, work):
        self.root = os.path.join(work, "ftproot")
        os.makedirs(self.root)
        self.log = os.path.join(work, "ftpd.log")
        # Its tracebacks (pyftpdlib can loop on a broken data connection) would
        # drown the figures: they are counted at the end.
        self.errors = os.path.join(work, "ftpd.err")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tests/support/ftpd.py"), "--root", self.root,
             "--log", self.log, "--user", USER, "--password", PASSWORD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.errors, "w"),
            text=True)
        self.port = int(self.proc.stdout.readline())
        self.host = "127.0.0.1:%d" % self.port
        self.user, self.password = USER, PASSWORD
        self.top = ""  # where the login may write, under the login folder

    def fresh(self, rel, dirs):
        """An empty remote folder rel with the folders dirs under it."""
        path = os.path.join(self.root, self.top, rel)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        for d in dirs:
            os.makedirs(os.path.join(path, d), exist_ok=True)
        self.handover(path)
        return path

    def handover(self, path):
        pass

    def remote(self, rel):
        return "/" + os.path.join(self.top, rel).strip("/") + "/"

    def drop(self, rel):
        shutil.rmtree(os.path.join(self.root, self.top, rel), ignore_errors=True)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            end(self.proc)
        # Its log grows by a line per command and reply; not needed after.
        for path in (self.log, self.errors):
            try:
                if path == self.errors and os.path.getsize(path):
                    with open(path, errors="replace") as f:
                        print("pyftpdlib wrote %d lines of errors" % sum(1 for _ in f))
                os.remove(path)
            except OSError:
                pass


class Vsftpd(PyFtpd):
    """Anonymous uploads into www/ (the ftp user's); the chroot stays root's."""
    name = "vsftpd"
    PROGRAM = "/usr/sbin/vsftpd"

    @staticmethod
    def unavailable():
        if not os.access(Vsftpd.PROGRAM, os.X_OK):
            return "vsftpd is not installed"
        if os.geteuid() != 0:
            return "vsftpd needs root to start"
        try:
            import pwd
            pwd.getpwnam("ftp")
        except KeyError:
            return "no ftp user for anonymous logins"
        return ""

    def __init__(self, work):
        import pwd
        ftp = pwd.getpwnam("ftp")
        self.uid, self.gid = ftp.pw_uid, ftp.pw_gid
        base = os.path.join(work, "vsftpd")
        os.makedirs(base)
        os.chmod(work, 0o755)
        os.chmod(base, 0o755)
        self.root = os.path.join(base, "root")
        os.makedirs(os.path.join(self.root, "www"))
        os.chmod(self.root, 0o755)
        os.chown(os.path.join(self.root, "www"), self.uid, self.gid)
        empty = os.path.join(base, "empty")
        os.makedirs(empty)
        os.chmod(empty, 0o755)
        self.top = "www"
        self.user, self.password = "", ""
        self.log = os.path.join(base, "vsftpd.log")
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(base, "vsftpd.conf")
            with open(conf, "w") as f:
                f.write("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                        "listen_port=%d\nbackground=NO\n"
                        "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                        "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=NO\n"
                        "anon_other_write_enable=YES\nanon_umask=022\nanon_root=%s\n"
                        "secure_chroot_dir=%s\npasv_enable=YES\nconnect_from_port_20=NO\n"
                        "xferlog_enable=NO\nvsftpd_log_file=%s\nsyslog_enable=NO\n"
                        "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                        "max_per_ip=0\nmax_clients=0\n" % (self.port, self.root, empty, self.log))
            proc = subprocess.Popen([self.PROGRAM, conf], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_listener(self.port, proc):
                self.proc = proc
                break
            end(proc)
        if not self.proc:
            raise RuntimeError("vsftpd did not start")
        self.host = "127.0.0.1:%d" % self.port

    def handover(self, path):
        for d, dirs, _ in os.walk(path):
            os.chown(d, self.uid, self.gid)

    def stop(self):
        end(self.proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listener(port, proc, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


# ---------------------------------------------------------------- processes

def end(proc, timeout=30):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def end_group(proc):
    """The anchor loop is a pipeline: its whole group, by the leader's id."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def cpu_seconds(pids):
    """Of live processes, and of the children they have reaped: the anchor
    loop's curl processes come and go."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])  # utime, stime, cutime, cstime
        except (OSError, IndexError):
            pass
    return total / CLK_TCK


def rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Program:
    """The portable layout: the executable with its wendlemoor.ini beside it."""

    def __init__(self, work, build, server, site, remote, **keys):
        self.folder = tempfile.mkdtemp(prefix="exe-", dir=work)
        self.exe = os.path.join(self.folder, "wendlemoor")
        shutil.copy2(os.path.join(build, "window/wendlemoor"), self.exe)
        lines = ["[Bench]", "Hostname=" + server.host, "Username=" + server.user,
                 # The legacy key: no secret store is needed here.
                 "Password=" + server.password,
                 "Localdir=" + site, "Hostdir=" + remote, "Filename=*.*"]
        lines += ["%s=%s" % kv for kv in keys.items()]
        with open(os.path.join(self.folder, "wendlemoor.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.work = work

    def launch(self, command):
        # A state folder of its own: each launch is the first use of its target.
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.work)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_STATE_HOME=self.state)
        env.pop("DISPLAY", None)
        return subprocess.Popen([self.exe, command], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def state_saved(self):
        folder = os.path.join(self.state, "wendlemoor")
        try:
            return any(n.endswith(".state") for n in os.listdir(folder))
        except OSError:
            return False


# ---------------------------------------------------------------- trees

def make_tree(root, files, size, mtime=None):
    """Site-like: 100 files per folder, 10 folders per upper folder."""
    data = b"<p>page</p>\n" * (size // 12) + b"\n" * (size % 12)
    leaves = []
    for i in range(files):
        if i % 100 == 0:
            leaf = os.path.join("d%03d" % (i // 1000), "e%d" % ((i // 100) % 10))
            os.makedirs(os.path.join(root, leaf))
            leaves.append(leaf)
        fd = os.open(os.path.join(root, leaf, "page_%06d.html" % i),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        if mtime is not None:
            os.utime(fd, (mtime, mtime))
        os.close(fd)
    return leaves


def all_dirs(leaves):
    return sorted(set(leaves) | {os.path.dirname(l) for l in leaves})


def complete(folder, names, size):
    for n in names:
        try:
            if os.path.getsize(os.path.join(folder, n)) != size:
                return False
        except OSError:
            return False
    return True


def wait_complete(folder, names, size, start, proc, limit=900):
    # The last name first: it is usually the last to arrive.
    ended = None
    while not (complete(folder, names[-1:], size) and complete(folder, names, size)):
        now = time.monotonic()
        if now - start > limit:
            raise RuntimeError("not everything on the server after %d s" % limit)
        if proc.poll() is not None:
            if proc.returncode != 0:
                raise RuntimeError("%s ended with %s" % (proc.args[0], proc.returncode))
            ended = ended or now
            if now - ended > 2:  # it thinks it is done, the server disagrees
                raise RuntimeError("%s ended, but not everything is on the server"
                                   % proc.args[0])
        time.sleep(0.002)
    return time.monotonic() - start


# ---------------------------------------------------------------- statistics

def p95(values):
    s = sorted(values)
    return s[max(0, math.ceil(0.95 * len(s)) - 1)]


def ratio(a, b):
    return a / b if b > 0 else float("inf")


# ---------------------------------------------------------------- latency

ANCHOR_LOOP = r'''
tree=$1 url=$2 user=$3
inotifywait -m -r -e close_write --format '%w%f' "$tree" 2>"$4" |
while IFS= read -r f; do
    curl -sS --user "$user" -T "$f" "$url/${f#"$tree"/}"
done
'''


def write_burst(site, leaves, server_folder, rng, count, timeout, gap=(0.2, 1.5)):
    """count 4 KiB files at random moments (gap seconds apart); each one's
    close to its arrival."""
    data = os.urandom(4096)
    pending = {}
    latencies, missed, written = [], 0, []
    next_write = time.monotonic() + rng.uniform(*gap)
    done = 0
    last_write = None
    while True:
        now = time.monotonic()
        if done < count and now >= next_write:
            rel = os.path.join(rng.choice(leaves), "saved_%03d.html" % done)
            path = os.path.join(site, rel)
            with open(path, "wb") as f:
                f.write(data)
            closed = time.monotonic()
            pending[rel] = closed
            written.append(path)
            done += 1
            last_write = closed
            next_write = closed + rng.uniform(*gap)
        for rel, closed in list(pending.items()):
            try:
                if os.path.getsize(os.path.join(server_folder, rel)) == 4096:
                    latencies.append(time.monotonic() - closed)
                    del pending[rel]
                    continue
            except OSError:
                pass
            if now - closed > timeout:
                missed += 1
                latencies.append(float("inf"))
                del pending[rel]
        if done == count and not pending:
            break
        time.sleep(0.001)
    for path in written:
        os.remove(path)
    return latencies, missed


def measure_idle(pids_of, seconds):
    before = cpu_seconds(pids_of())
    t0 = time.monotonic()
    time.sleep(seconds)
    used = cpu_seconds(pids_of()) - before
    return 100.0 * used / (time.monotonic() - t0)


def burst_cpu(pids_of, burst):
    """CPU seconds used over burst(), and its wall time."""
    before, t0 = cpu_seconds(pids_of()), time.monotonic()
    out = burst()
    return out, cpu_seconds(pids_of()) - before, time.monotonic() - t0


def latency(args, work, server, files, results, gap=(0.2, 1.5), probe=None, site=None,
            leaves=None):
    """probe(), when given, runs after the writes while the tool still runs;
    what it returns is kept as "probe". site and leaves: a tree made already."""
    print("== %d files: upload on save, %d writes" % (files, args.writes), flush=True)
    made = site is None
    if made:
        site = os.path.join(work, "site-%d" % files)
        t0 = time.monotonic()
        leaves = make_tree(site, files, 2048, mtime=OLD)
        print("tree of %d files in %d folders made in %.1f s"
              % (files, len(leaves), time.monotonic() - t0), flush=True)
    dirs = all_dirs(leaves)
    out = {}

    # The program.
    target = server.fresh("lat-prog", dirs)
    keys = dict(kv.split("=", 1) for kv in getattr(args, "program_keys", "").split(",") if kv)
    prog = Program(work, args.build, server, site, server.remote("lat-prog"),
                   **dict({"Watch": 1}, **keys))
    start = time.monotonic()
    proc = prog.launch("start")
    try:
        while not prog.state_saved():
            if proc.poll() is not None:
                raise RuntimeError("wendlemoor ended early with %s" % proc.returncode)
            if time.monotonic() - start > 1200:
                raise RuntimeError("no first pass after 1200 s")
            time.sleep(0.01)
        first = time.monotonic() - start
        time.sleep(0.5)  # the pass ends after its state is written
        idle = measure_idle(lambda: [proc.pid], args.idle) if args.idle > 0 else None
        rss = rss_mib(proc.pid)
        (lat, missed), cpu, wall = burst_cpu(
            lambda: [proc.pid],
            lambda: write_burst(site, leaves, target, random.Random(args.seed + files),
                                args.writes, args.timeout, gap))
        probed = probe() if probe else None
    finally:
        end(proc)
    print("wendlemoor: first pass %.2f s, idle %s, RSS %.0f MiB; latency median %.3f s, "
          "p95 %.3f s, max %.3f s%s"
          % (first, "%.2f %%" % idle if idle is not None else "-", rss,
             statistics.median(lat), p95(lat), max(lat),
             ", %d missed (> %d s)" % (missed, args.timeout) if missed else ""), flush=True)
    out["prog"] = dict(median=statistics.median(lat), p95=p95(lat), idle=idle, missed=missed,
                       first=first, cpu=cpu, wall=wall, saves=args.writes, probe=probed)
    server.drop("lat-prog")

    # The anchor: the same writes, the same server.
    target = server.fresh("lat-anchor", dirs)
    err = os.path.join(work, "inotifywait.err")
    open(err, "w").close()
    url = "ftp://%s%s" % (server.host, server.remote("lat-anchor").rstrip("/"))
    start = time.monotonic()
    loop = subprocess.Popen(["bash", "-c", ANCHOR_LOOP, "anchor", site, url,
                             "%s:%s" % (server.user or "anonymous", server.password), err],
                            start_new_session=True, stdin=subprocess.DEVNULL)
    try:
        while "Watches established" not in open(err).read():
            if loop.poll() is not None:
                raise RuntimeError("inotifywait ended: " + open(err).read())
            if time.monotonic() - start > 1200:
                raise RuntimeError("inotifywait not ready after 1200 s")
            time.sleep(0.01)
        ready = time.monotonic() - start
        time.sleep(0.5)
        idle_a = measure_idle(lambda: descendants(loop.pid), args.idle) if args.idle > 0 else None
        (lat_a, missed_a), cpu_a, wall_a = burst_cpu(
            lambda: descendants(loop.pid),
            lambda: write_burst(site, leaves, target, random.Random(args.seed + files),
                                args.writes, args.timeout, gap))
        probed_a = probe() if probe else None
    finally:
        end_group(loop)
    print("inotifywait + curl: watches set in %.2f s, idle %s; latency median %.3f s, "
          "p95 %.3f s, max %.3f s%s"
          % (ready, "%.2f %%" % idle_a if idle_a is not None else "-",
             statistics.median(lat_a), p95(lat_a), max(lat_a),
             ", %d missed" % missed_a if missed_a else ""), flush=True)
    out["anchor"] = dict(median=statistics.median(lat_a), p95=p95(lat_a), idle=idle_a,
                         missed=missed_a, first=ready, cpu=cpu_a, wall=wall_a,
                         saves=args.writes, probe=probed_a)
    server.drop("lat-anchor")
    if made:
        shutil.rmtree(site, ignore_errors=True)
    results.append(("latency", files, out))


# ---------------------------------------------------------------- connections

def connections(args, work, server, site, names, dirs, results):
    print("== %s: %d x 4 KiB, Connections=4 against lftp mirror -R --parallel=4"
          % (server.name, len(names)), flush=True)
    progs = {n: Program(work, args.build, server, site, server.remote("c%d" % n),
                        Connections=n, Watch=1) for n in (4, 1)}
    times = {"c4": [], "c1": [], "lftp": []}
    for r in range(args.rounds + 1):
        row = {}
        for what in ("c4", "lftp", "c1") if r % 2 == 0 else ("lftp", "c4", "c1"):
            rel = "c4" if what == "c4" else "c1" if what == "c1" else "lftp"
            target = server.fresh(rel, dirs)
            start = time.monotonic()
            if what == "lftp":
                login = "%s,%s" % (server.user, server.password) if server.user else "anonymous,"
                proc = subprocess.Popen(
                    ["lftp", "-u", login, "-e",
                     # No slash at the end: lftp would put the folder inside.
                     "mirror -R --parallel=4 %s %s; quit" % (site, server.remote(rel).rstrip("/")),
                     "ftp://" + server.host],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            else:
                proc = progs[int(what[1])].launch("startstop")
            try:
                row[what] = wait_complete(target, names, 4096, start, proc)
            finally:
                end(proc)
            server.drop(rel)
        if r == 0:
            continue  # warm-up
        for k, v in row.items():
            times[k].append(v)
        print("round %d: wendlemoor Connections=4 %.3f s, lftp %.3f s, ratio %.2f; "
              "Connections=1 %.3f s" % (r, row["c4"], row["lftp"], row["c4"] / row["lftp"],
                                        row["c1"]), flush=True)
    m = {k: statistics.median(v) for k, v in times.items()}
    print("median: Connections=4 %.3f s, lftp %.3f s, ratio %.2f; Connections=1 %.3f s"
          % (m["c4"], m["lftp"], ratio(m["c4"], m["lftp"]), m["c1"]), flush=True)
    results.append(("connections", server.name, m))


def big(args, work, server, folder, size, results):
    print("== %s: one %d MiB file, Connections=4 against curl -T" % (server.name, size >> 20),
          flush=True)
    prog = Program(work, args.build, server, folder, server.remote("big-prog"), Connections=4,
                   Watch=1)
    times = {"prog": [], "curl": []}
    for r in range(args.big_rounds):
        row = {}
        for what in ("prog", "curl") if r % 2 == 0 else ("curl", "prog"):
            rel = "big-" + what
            target = server.fresh(rel, [])
            start = time.monotonic()
            if what == "curl":
                proc = subprocess.Popen(
                    ["curl", "-sS", "--user", "%s:%s" % (server.user or "anonymous",
                                                         server.password),
                     "-T", os.path.join(folder, "big.bin"),
                     "ftp://%s%sbig.bin" % (server.host, server.remote(rel))],
                    stdin=subprocess.DEVNULL)
            else:
                proc = prog.launch("startstop")
            try:
                row[what] = wait_complete(target, ["big.bin"], size, start, proc)
            finally:
                end(proc)
            server.drop(rel)
        for k, v in row.items():
            times[k].append(v)
        print("round %d: wendlemoor %.3f s, curl %.3f s, ratio %.2f"
              % (r + 1, row["prog"], row["curl"], row["prog"] / row["curl"]), flush=True)
    m = {k: statistics.median(v) for k, v in times.items()}
    print("median: wendlemoor %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s), ratio %.2f"
          % (m["prog"], (size >> 20) / m["prog"], m["curl"], (size >> 20) / m["curl"],
             ratio(m["prog"], m["curl"])), flush=True)
    results.append(("big", server.name, m))


# ---------------------------------------------------------------- summary

def summary(results, big_mib):
    print("\n== summary (ratio = wendlemoor / anchor time, lower is better, same run)")
    rows = [("measure", "wendlemoor", "anchor", "ratio", "aim")]
    for kind, key, m in results:
        if kind == "latency":
            p, a = m["prog"], m["anchor"]
            rows.append(("save to server, %s files: median" % "{:,}".format(key),
                         "%.3f s" % p["median"], "%.3f s" % a["median"],
                         "%.2fx" % ratio(p["median"], a["median"]),
                         "<= 2x: " + ("met" if ratio(p["median"], a["median"]) <= 2
                                      else "MISSED")))
            rows.append(("save to server, %s files: p95" % "{:,}".format(key),
                         "%.3f s" % p["p95"], "%.3f s" % a["p95"],
                         "%.2fx" % ratio(p["p95"], a["p95"]),
                         "<= 2x: " + ("met" if ratio(p["p95"], a["p95"]) <= 2 else "MISSED")))
            if p["idle"] is not None:
                # An idle anchor uses next to nothing: the ratio is to the wall time.
                rows.append(("idle CPU / wall time, watching %s files" % "{:,}".format(key),
                             "%.4f" % (p["idle"] / 100), "%.4f" % (a["idle"] / 100), "-",
                             "<= 0.01: " + ("met" if p["idle"] <= 1.0 else "MISSED")))
        elif kind == "connections":
            rows.append(("1,000 x 4 KiB, %s, Connections=4" % key, "%.3f s" % m["c4"],
                         "%.3f s (lftp)" % m["lftp"], "%.2fx" % ratio(m["c4"], m["lftp"]),
                         "<= 1x: " + ("met" if m["c4"] <= m["lftp"] else "MISSED")))
            rows.append(("1,000 x 4 KiB, %s, Connections=1" % key, "%.3f s" % m["c1"],
                         "%.3f s (lftp)" % m["lftp"], "%.2fx" % ratio(m["c1"], m["lftp"]),
                         "none (one connection against four)"))
        elif kind == "big":
            rows.append(("one %d MiB file, %s, Connections=4" % (big_mib, key),
                         "%.3f s" % m["prog"], "%.3f s (curl)" % m["curl"],
                         "%.2fx" % ratio(m["prog"], m["curl"]),
                         "<= 1.1x: " + ("met" if ratio(m["prog"], m["curl"]) <= 1.1
                                        else "MISSED")))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True, help="build folder holding window/wendlemoor")
    p.add_argument("--sizes", default="1000,100000",
                   help="tree sizes for the latency, comma-separated (1000000 takes a while)")
    p.add_argument("--writes", type=int, default=30, help="writes per size and tool")
    p.add_argument("--idle", type=float, default=10.0, help="idle seconds measured (0: none)")
    p.add_argument("--timeout", type=int, default=60, help="seconds before a write counts missed")
    p.add_argument("--rounds", type=int, default=5, help="rounds of the 1,000-file comparison")
    p.add_argument("--big-rounds", type=int, default=3)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--servers", default="pyftpdlib,vsftpd")
    p.add_argument("--parts", default="latency,connections,big")
    p.add_argument("--seed", type=int, default=12)
    p.add_argument("--program-keys", default="",
                   help="more keys for the program's section in the latency rows, as "
                        "Key=value,Key=value (TempUpload=0: stores in place)")
    args = p.parse_args()
    # A SIGTERM still stops the servers and removes the trees.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parts = set(args.parts.split(","))
    sizes = [int(s) for s in args.sizes.split(",") if s]
    for tool in ("inotifywait", "curl", "lftp"):
        if not shutil.which(tool):
            raise SystemExit("%s missing: run scripts/install-deps" % tool)

    work = tempfile.mkdtemp(prefix="wendlemoor-watch-bench-")
    results, servers = [], []
    try:
        os.makedirs(os.path.join(work, "py"))
        py = PyFtpd(os.path.join(work, "py"))
        servers.append(py)
        if "latency" in parts:
            for n in sizes:
                latency(args, work, py, n, results)
        others = []
        if "vsftpd" in args.servers.split(","):
            why = Vsftpd.unavailable()
            if why:
                print("vsftpd skipped: " + why)
            else:
                others.append(Vsftpd(work))
                servers.append(others[-1])
        chosen = ([py] if "pyftpdlib" in args.servers.split(",") else []) + others
        if "connections" in parts:
            site = os.path.join(work, "site-c")
            leaves = make_tree(site, 1000, 4096)
            names = sorted(os.path.relpath(os.path.join(d, n), site)
                           for d, _, ns in os.walk(site) for n in ns)
            for s in chosen:
                connections(args, work, s, site, names, all_dirs(leaves), results)
            shutil.rmtree(site, ignore_errors=True)
        if "big" in parts:
            folder = os.path.join(work, "site-big")
            os.makedirs(folder)
            size = args.big_mib << 20
            chunk = os.urandom(1 << 20)
            with open(os.path.join(folder, "big.bin"), "wb") as f:
                for _ in range(args.big_mib):
                    f.write(chunk)
            for s in chosen:
                big(args, work, s, folder, size, results)
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception as e:  # the rest is still cleaned up
                print("stopping %s: %s" % (s.name, e), file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    summary(results, args.big_mib)


if __name__ == "__main__":
    sys.exit(main())
