#!/usr/bin/python3
"""The program over a line with a round trip, and at a million files.

Each row is the real program (whole processes) against its anchor in the same
run, rounds interleaved, medians; ratio = wendlemoor / anchor, lower is better.
The network rows go through delay_proxy.py at every --rtts value (0 ms: the
proxy with no delay, so it still counts); the others run once, on loopback.

  check     the proxy itself: curl -T of one file, its time against the
            round trips the proxy's model gives (greeting 2, a command 1,
            a data connection 1, a store's data and 226 reply 1)
  save      save to server with the watch on, 1,000 files, against an
            inotifywait + curl loop (bench/watch-program); the control
            connections open between passes, and after --idle-minutes
  first     first pass of 200 x 4 KiB: Connections=1 and =8 against the curl
            command line on one connection, Connections=4 against
            lftp mirror -R --parallel=4; round trips per file from the time
  trips     commands per file on one connection, counted by the proxy, on
            pyftpdlib, vsftpd, ProFTPD and Pure-FTPd, against curl's
  pipeline  which of those servers answer commands sent before the previous
            reply (login, TYPE/PWD/NOOP, EPSV with its STOR, a command sent
            while a store's data connection is open); facts, not timed
  loopback  save to server, watch on, 1,000 and 100,000 files, no proxy
  million   1,000,000 files: CPU per saved file and CPU while a file is saved
            every 2-5 s (watch on) against the inotifywait + curl loop; the
            unchanged pass against find -newer (bench/pass) and a state save
            (bench/state)
  window    CPU per file of the window's first pass of 1,000 against
            wendlemoor-sync's
  pure      Connections=8 on Pure-FTPd, 1,000 files, --pure-runs runs of
            wendlemoor-sync startstop: how many sent everything; against
            lftp mirror -R --parallel=8 for the time
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import servers as sv  # noqa: E402
from delay_proxy import ProxyThread  # noqa: E402

wp = sv.wp
ROOT = wp.ROOT
PARTS = ["check", "save", "first", "trips", "pipeline", "loopback", "million", "window", "pure"]


class Via:
    """A server reached through the proxy: its host is the proxy's."""

    def __init__(self, server, proxy):
        self._server, self.proxy, self.host = server, proxy, proxy.host

    def __getattr__(self, name):
        return getattr(self._server, name)


def ratio(a, b):
    return a / b if b else float("inf")


def program_knows(build, key):
    """Whether the program reads a configuration key: its name is in the executable."""
    with open(os.path.join(build, "window/wendlemoor"), "rb") as f:
        return key.encode() in f.read()


def file_names(site):
    return sorted(os.path.relpath(os.path.join(d, n), site)
                  for d, _, ns in os.walk(site) for n in ns)


def new_tree(work, name, files):
    site = os.path.join(work, name)
    leaves = wp.make_tree(site, files, 4096)
    return site, file_names(site), wp.all_dirs(leaves)


# ---------------------------------------------------------------- the tools

def curl_config(work, server, site, names, rel):
    """One curl process, one connection for all the files, folders made for it."""
    cfg = os.path.join(work, "curl-%s.cfg" % rel)
    login = '"%s:%s"' % (server.user or "anonymous", server.password)
    with open(cfg, "w") as f:
        f.write("silent\nshow-error\nfail\nftp-method = nocwd\nuser = %s\n" % login)
        for n in names:
            f.write('upload-file = "%s"\nurl = "ftp://%s/%%2F%s%s"\n'
                    % (os.path.join(site, n), server.host,
                       server.remote(rel).lstrip("/"), n))
    return ["curl", "--disable", "-K", cfg]


def lftp_command(server, site, rel, parallel):
    login = "%s,%s" % (server.user, server.password) if server.user else "anonymous,"
    return ["lftp", "-u", login, "-e",
            # No slash at the end: lftp would put the folder inside.
            "mirror -R --parallel=%d %s %s; quit" % (parallel, site,
                                                    server.remote(rel).rstrip("/")),
            "ftp://" + server.host]


def timed(server, rel, dirs, names, start_proc, size=4096, let_exit=False):
    """Seconds from the launch until every file is whole on the server.
    let_exit: a tool that ends by itself is given 10 s to (QUIT included)."""
    target = server.fresh(rel, dirs)
    start = time.monotonic()
    proc = start_proc()
    try:
        took = wp.wait_complete(target, names, size, start, proc)
        if let_exit:
            proc.wait(timeout=10)
    finally:
        wp.end(proc)
    server.drop(rel)
    return took


def popen(command, err=None):
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(err, "w") if err else None)


def curl_traced(command, err):
    """curl -v with times: its stalls can be told afterwards."""
    return popen(command[:1] + ["-v", "--trace-time"] + command[1:], err)


def curl_stalls(err):
    """Waits of curl 7.88 of 0.15 s or more between taking a passive reply and
    connecting to it (its multi loop sleeps until a time-out); count, seconds."""
    count, lost, prev = 0, 0.0, None
    with open(err, errors="replace") as f:
        for line in f:
            m = re.match(r"(\d\d):(\d\d):(\d\d\.\d+) (.*)", line)
            if not m:
                continue
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            if prev and "ftp_perform ends with SECONDARY" in prev[1] and t - prev[0] >= 0.15:
                count += 1
                lost += t - prev[0]
            prev = (t, m.group(4))
    os.remove(err)
    return count, lost


def sync_ini(work, server, site, remote, **keys):
    folder = tempfile.mkdtemp(prefix="sync-", dir=work)
    ini = os.path.join(folder, "wendlemoor.ini")
    lines = ["[Bench]", "Hostname=" + server.host, "Username=" + server.user,
             "Password=" + server.password, "Localdir=" + site, "Hostdir=" + remote,
             "Filename=*.*"] + ["%s=%s" % kv for kv in keys.items()]
    with open(ini, "w") as f:
        f.write("\n".join(lines) + "\n")
    return folder, ini


def sync_env(folder):
    env = dict(os.environ, HOME=folder, XDG_STATE_HOME=tempfile.mkdtemp(dir=folder),
               XDG_CONFIG_HOME=os.path.join(folder, "config"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-such-bus" % folder)
    env.pop("DISPLAY", None)
    return env


def wait_rusage(proc):
    """Exit status and CPU seconds (user + system) of a child."""
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, ru.ru_utime + ru.ru_stime


# ---------------------------------------------------------------- rows

def check(args, work, py, out):
    """The proxy's model against a plain curl transfer."""
    print("== check: curl -T of one 4 KiB file through the proxy", flush=True)
    path = os.path.join(work, "one.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(4096))

    def once(host, name):
        t = time.monotonic()
        subprocess.run(["curl", "-sS", "--user", "%s:%s" % (py.user, py.password), "-T", path,
                        "ftp://%s/%s" % (host, name)], check=True)
        return time.monotonic() - t
    base = statistics.median(once(py.host, "direct.bin") for _ in range(5))
    for rtt in args.rtts:
        proxy = ProxyThread(("127.0.0.1", py.port), rtt)
        try:
            times = [once(proxy.host, "via%d.bin" % rtt) for _ in range(3)]
            c = proxy.counts()
        finally:
            proxy.stop()
        per = {k: v / 3 for k, v in c["commands"].items()}
        commands = c["command_total"] / 3
        data = c["data"] / 3
        model = 2 + commands + data + per.get("STOR", 0)
        took = statistics.median(times)
        line = ("%3g ms: %.3f s (direct %.3f s), %g commands, %g data connection; model %g "
                "round trips" % (rtt, took, base, commands, data, model))
        if rtt:
            seen = (took - base) / (rtt / 1000.0)
            line += ", seen %.2f: ratio seen / model %.2f (aim 0.95-1.1)" % (seen, seen / model)
        print(line, flush=True)
        out.setdefault("check", {})[rtt] = dict(took=took, base=base, model=model)


def save(args, work, py, rtt, first_rtt, site, leaves, out):
    proxy = ProxyThread(("127.0.0.1", py.port), rtt)
    calls = []

    def probe():
        # Between passes: the writes are over; the last early pass ends.
        time.sleep(1.0)
        most, until = 0, time.monotonic() + 3.0
        while time.monotonic() < until:
            most = max(most, proxy.counts()["open"])
            time.sleep(0.05)
        later = None
        if not calls and rtt == first_rtt and args.idle_minutes > 0:
            print("   waiting %g idle minutes" % args.idle_minutes, flush=True)
            time.sleep(args.idle_minutes * 60)
            later = proxy.counts()["open"]
        c = proxy.counts()
        calls.append(1)
        proxy.reset()
        return dict(between=most, later=later, sessions=c["sessions"],
                    commands=c["command_total"])
    ns = argparse.Namespace(build=args.build, writes=args.writes, idle=0, seed=args.seed,
                            timeout=args.timeout)
    res = []
    # Saves far enough apart that the anchor loop (a login per file, about 11
    # round trips) never has a backlog: the row is about one save's way.
    gap = (1.0 + 12 * rtt / 1000.0, 2.0 + 12 * rtt / 1000.0)
    try:
        print("-- %g ms, a save every %.1f-%.1f s" % ((rtt,) + gap), flush=True)
        wp.latency(ns, work, Via(py, proxy), 1000, res, gap=gap, probe=probe, site=site,
                   leaves=leaves)
    finally:
        proxy.stop()
    m = res[0][2]
    p, a = m["prog"]["probe"], m["anchor"]["probe"]
    print("   control connections open between passes: wendlemoor %d, anchor %d%s; logins per "
          "save: wendlemoor %.2f, anchor %.2f"
          % (p["between"], a["between"], "" if p["later"] is None else
             "; after %g idle minutes: %d" % (args.idle_minutes, p["later"]),
             p["sessions"] / args.writes, a["sessions"] / args.writes), flush=True)
    out.setdefault("save", {})[rtt] = m


def first(args, work, py, rtt, site, names, dirs, out):
    proxy = ProxyThread(("127.0.0.1", py.port), rtt)
    via = Via(py, proxy)
    progs = {n: wp.Program(work, args.build, via, site, via.remote("c%d" % n),
                           Connections=n) for n in (1, 4, 8)}
    tools = {
        "c1": lambda: progs[1].launch("startstop"),
        "c4": lambda: progs[4].launch("startstop"),
        "c8": lambda: progs[8].launch("startstop"),
        "curl": lambda: curl_traced(curl_config(work, via, site, names, "curl"), err),
        "lftp4": lambda: popen(lftp_command(via, site, "lftp4", 4)),
    }
    err = os.path.join(work, "curl.err")
    rel = {"c1": "c1", "c4": "c4", "c8": "c8", "curl": "curl", "lftp4": "lftp4"}
    times = {k: [] for k in tools}
    counts = {}
    stalls = [0, 0.0]
    net = []
    order = list(tools)
    try:
        print("-- %g ms" % rtt, flush=True)
        for r in range(args.rounds + (1 if rtt == 0 else 0)):
            row = {}
            for k in order[r % len(order):] + order[:r % len(order)]:
                proxy.reset()
                row[k] = timed(via, rel[k], dirs, names, tools[k])
                counts[k] = proxy.counts()
                if k == "curl":
                    n, lost = curl_stalls(err)
                    stalls[0] += n
                    stalls[1] += lost
                    if not (rtt == 0 and r == 0):
                        net.append(row[k] - lost)
            if rtt == 0 and r == 0:
                continue  # warm-up
            for k, v in row.items():
                times[k].append(v)
            print("   round: " + ", ".join("%s %.3f s" % kv for kv in row.items()), flush=True)
    finally:
        proxy.stop()
    m = {k: statistics.median(v) for k, v in times.items()}
    m["counts"] = counts
    m["stalls"] = stalls
    m["curl_net"] = statistics.median(net)
    if stalls[0]:
        print("   curl waited %d times, %.1f s in all, before a data connection (its own "
              "time-out; in its times)" % tuple(stalls), flush=True)
    out.setdefault("first", {})[rtt] = m


def per_file(counts_n, counts_1, n):
    """Commands a file adds, from a run of n files and a run of one."""
    names = set(counts_n["commands"]) | set(counts_1["commands"])
    per = {k: (counts_n["commands"].get(k, 0) - counts_1["commands"].get(k, 0)) / (n - 1)
           for k in names}
    per = {k: v for k, v in per.items() if abs(v) > 0.004}
    data = (counts_n["data"] - counts_1["data"]) / (n - 1)
    return sum(per.values()), per, data


def trips(args, work, out):
    print("== round trips per file: commands on one connection, counted by the proxy "
          "(%d files against 1)" % args.trip_files, flush=True)
    for cls in sv.all_classes():
        server, why = sv.start(cls, os.path.join(work, "trips-" + cls.name))
        if not server:
            print("%s: n/a (%s)" % (cls.name, why), flush=True)
            out.setdefault("trips", {})[cls.name] = dict(na=why)
            continue
        proxy = ProxyThread(("127.0.0.1", server.port), 0)
        via = Via(server, proxy)
        res = {}
        try:
            for n in (1, args.trip_files):
                site, names, dirs = new_tree(work, "trip-%s-%d" % (cls.name, n), n)
                prog = wp.Program(work, args.build, via, site, via.remote("t%d" % n))
                for tool, start_proc in (
                        ("wendlemoor", lambda: prog.launch("startstop")),
                        ("curl", lambda: popen(curl_config(work, via, site, names, "t%d" % n)))):
                    proxy.reset()
                    timed(via, "t%d" % n, dirs, names, start_proc, let_exit=tool == "curl")
                    res[(tool, n)] = proxy.counts()
                shutil.rmtree(site)
        except Exception as e:  # one server's trouble is that row's, not the run's
            print("%s: failed: %s" % (cls.name, e), flush=True)
            out.setdefault("trips", {})[cls.name] = dict(na="failed: %s" % e)
            continue
        finally:
            proxy.stop()
            server.stop()
        row = {}
        for tool in ("wendlemoor", "curl"):
            total, per, data = per_file(res[(tool, args.trip_files)], res[(tool, 1)],
                                        args.trip_files)
            # Each command waits for its reply, a data connection for its handshake,
            # and a store's bytes for the 226 that follows them.
            trips_ = total + data + per.get("STOR", 0) + per.get("APPE", 0)
            row[tool] = dict(total=total, per=per, data=data, trips=trips_,
                             sessions=res[(tool, args.trip_files)]["sessions"])
            print("%s, %s: %.2f commands a file (%s), %.2f data connections a file, so %.2f "
                  "round trips a file; %d control connections"
                  % (cls.name, tool, total, ", ".join("%s %.2g" % kv for kv in sorted(per.items())),
                     data, trips_, row[tool]["sessions"]), flush=True)
        out.setdefault("trips", {})[cls.name] = row


class Dialogue:
    """A bare FTP control connection: bytes out, whole replies in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def send(self, *commands):
        self.sock.sendall(b"".join(c.encode() + b"\r\n" for c in commands))

    def reply(self):
        """The next final reply: its code and its last line."""
        code = None
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise ConnectionError("closed by the server")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            line = line.rstrip(b"\r").decode("latin-1")
            if code is None:
                code = line[:3]
            if line[:3] == code and line[3:4] == " ":
                return line

    def close(self):
        self.sock.close()


def pipelining(server):
    """Which commands sent before the previous reply this server answers in
    order: the login, commands without a transfer, EPSV with its STOR, and a
    command sent while a store's data connection is still open."""
    got = {}
    d = Dialogue(server.port)
    step = "greeting"
    try:
        d.reply()
        step = "USER+PASS"
        d.send("USER " + (server.user or "anonymous"), "PASS " + (server.password or "guest"))
        codes = [d.reply()[:3], d.reply()[:3]]
        # An anonymous login may need no password: 230 at once, then "already in".
        got[step] = codes in (["331", "230"], ["230", "230"]) or codes
        step = "TYPE+PWD+NOOP"
        d.send("TYPE I", "PWD", "NOOP")
        codes = [d.reply()[:3] for _ in range(3)]
        got[step] = codes == ["200", "257", "200"] or codes
        for step in ("EPSV+STOR", "STOR, then EPSV during the transfer"):
            name = "%spipe-%d.bin" % (server.remote("").lstrip("/"), len(got))
            d.send("EPSV", "STOR /" + name)
            epsv = d.reply()
            port = int(re.search(r"\(\|\|\|(\d+)\|\)", epsv).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=10) as data:
                first = d.reply()[:3]
                data.sendall(b"x" * 4096)
                if step.startswith("STOR,"):
                    d.send("EPSV")  # while the data connection is still open
                    time.sleep(0.2)
            codes = [epsv[:3], first, d.reply()[:3]]
            want = ["229", "150", "226"]
            if step.startswith("STOR,"):
                codes.append(d.reply()[:3])
                want.append("229")
            got[step] = codes == want or codes
        d.send("QUIT")
    except (OSError, AttributeError) as e:
        got[step] = "no reply (%s)" % e
    finally:
        d.close()
    return got


def pipeline(args, work, out):
    print("== commands sent before the previous reply, per server (no proxy)", flush=True)
    for cls in sv.all_classes():
        server, why = sv.start(cls, os.path.join(work, "pipe-" + cls.name))
        if not server:
            print("%s: n/a (%s)" % (cls.name, why), flush=True)
            continue
        try:
            server.fresh("", [])
            got = pipelining(server)
        finally:
            server.stop()
        print("%s: %s" % (cls.name, "; ".join(
            "%s %s" % (k, "accepted" if v is True else "NOT accepted: %s" % (v,))
            for k, v in got.items())), flush=True)
        out.setdefault("pipeline", {})[cls.name] = got


def loopback(args, work, py, out):
    ns = argparse.Namespace(build=args.build, writes=args.writes, idle=0, seed=args.seed,
                            timeout=args.timeout)
    res = []
    for n in args.loopback_sizes:
        wp.latency(ns, work, py, n, res)
    out["loopback"] = {key: m for _, key, m in res}


def million(args, work, py, out):
    n = args.million
    print("== %d files: CPU while saving, the unchanged pass, a state save" % n, flush=True)
    site = os.path.join(work, "site-million")
    t0 = time.monotonic()
    leaves = wp.make_tree(site, n, 2048, mtime=wp.OLD)
    print("tree made in %.0f s" % (time.monotonic() - t0), flush=True)
    m = {}
    text = subprocess.run([os.path.join(args.build, "bench/pass/pass_bench"), "--dir", site,
                           "--files", str(n), "--runs", "3"], check=True, capture_output=True,
                          text=True).stdout
    print(text.rstrip(), flush=True)
    m["pass"] = float(re.search(r"^pass \(best of \d+\)\s+([\d.]+)", text, re.M).group(1))
    m["find"] = float(re.search(r"^find -newer \(best\)\s+([\d.]+)", text, re.M).group(1))
    text = subprocess.run([os.path.join(args.build, "bench/state/state_bench"), "--dir", site,
                           "--runs", "3"], check=True, capture_output=True, text=True).stdout
    print(text.rstrip(), flush=True)
    m["save"] = float(re.search(r"^save \(best of \d+\)\s+([\d.]+)", text, re.M).group(1))
    one = re.search(r"^one file changed\s+([\d.]+) ms CPU", text, re.M)
    m["one"] = float(one.group(1)) / 1000 if one else None
    ns = argparse.Namespace(build=args.build, writes=args.million_writes, idle=0,
                            seed=args.seed, timeout=args.timeout)
    res = []
    wp.latency(ns, work, py, n, res, gap=(2.0, 5.0), site=site, leaves=leaves)
    m["watch"] = res[0][2]
    out["million"] = m
    p, a = m["watch"]["prog"], m["watch"]["anchor"]
    print("CPU over the %d saves: wendlemoor %.2f s in %.0f s, anchor %.2f s in %.0f s"
          % (args.million_writes, p["cpu"], p["wall"], a["cpu"], a["wall"]), flush=True)
    # The tree goes with the work folder, after the figures.


def window(args, work, py, out):
    print("== window against wendlemoor-sync: CPU of a first pass of 1,000 x 4 KiB",
          flush=True)
    site, names, dirs = new_tree(work, "site-window", 1000)
    prog = wp.Program(work, args.build, py, site, py.remote("win"))
    folder, ini = sync_ini(work, py, site, py.remote("sync"))
    sync = os.path.join(args.build, "headless/wendlemoor-sync")
    cpu = {"window": [], "sync": []}
    ratios = []
    for r in range(args.rounds + 1):
        row = {}
        for k in ("window", "sync") if r % 2 == 0 else ("sync", "window"):
            target = py.fresh("win" if k == "window" else "sync", dirs)
            start = time.monotonic()
            if k == "window":
                proc = prog.launch("startstop")
            else:
                proc = subprocess.Popen([sync, "--ini", ini, "startstop"], env=sync_env(folder),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            wp.wait_complete(target, names, 4096, start, proc)
            if k == "window":
                proc.send_signal(signal.SIGTERM)  # the window stays after its pass
            status, used = wait_rusage(proc)
            if status != 0:
                raise RuntimeError("%s ended with %s" % (k, status))
            row[k] = used
        if r == 0:
            continue  # warm-up
        for k, v in row.items():
            cpu[k].append(v)
        ratios.append(ratio(row["window"], row["sync"]))
        print("   round: window %.3f s CPU, wendlemoor-sync %.3f s CPU, ratio %.2f"
              % (row["window"], row["sync"], ratios[-1]), flush=True)
    shutil.rmtree(site, ignore_errors=True)
    out["window"] = dict(window=statistics.median(cpu["window"]),
                         sync=statistics.median(cpu["sync"]), ratio=statistics.median(ratios))


def pure(args, work, out):
    print("== Pure-FTPd: Connections=8, 1,000 files, %d runs of wendlemoor-sync startstop"
          % args.pure_runs, flush=True)
    server, why = sv.start(sv.PureFtpd, os.path.join(work, "pure"))
    if not server:
        print("n/a (%s)" % why)
        out["pure"] = dict(na=why)
        return
    try:
        site, names, dirs = new_tree(work, "site-pure", 1000)
        folder, ini = sync_ini(work, server, site, server.remote("c8"), Connections=8)
        sync = os.path.join(args.build, "headless/wendlemoor-sync")
        complete, times, troubles, lftp = 0, [], {}, []
        for r in range(args.pure_runs):
            target = server.fresh("c8", dirs)
            err = os.path.join(work, "pure-%d.err" % r)
            start = time.monotonic()
            with open(err, "w") as e:
                status = subprocess.run([sync, "--ini", ini, "--verbose", "startstop"],
                                        env=sync_env(folder), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=e).returncode
            took = time.monotonic() - start
            whole = wp.complete(target, names, 4096)
            with open(err, errors="replace") as e:
                for line in e:
                    code = re.search(r"< (4\d\d) ", line)
                    if code:
                        troubles[code.group(1)] = troubles.get(code.group(1), 0) + 1
            os.remove(err)
            if status == 0 and whole:
                complete += 1
                times.append(took)
            else:
                print("   run %d: exit %d, %s" % (r + 1, status,
                                                  "all on the server" if whole else
                                                  "files missing on the server"), flush=True)
            server.drop("c8")
            if r % 7 == 0:
                # The anchor between the runs: eight connections too (curl stalls
                # on this server, see the first pass).
                lftp.append(timed(server, "lftp", dirs, names,
                                  lambda: popen(lftp_command(server, site, "lftp", 8))))
        shutil.rmtree(site, ignore_errors=True)
    finally:
        server.stop()
    out["pure"] = dict(complete=complete, runs=args.pure_runs, troubles=troubles,
                       median=statistics.median(times) if times else float("nan"),
                       lftp=statistics.median(lftp))
    print("%d of %d runs sent everything; 4xx replies seen: %s; median %.3f s, lftp mirror -R "
          "--parallel=8 %.3f s" % (complete, args.pure_runs, troubles or "none",
                                   out["pure"]["median"], out["pure"]["lftp"]), flush=True)


# ---------------------------------------------------------------- summary

def cell_ratio(p, a, unit="s", fmt="%.3f"):
    return "%.2fx (%s / %s %s)" % (ratio(p, a), fmt % p, fmt % a, unit)


def summary(args, out):
    rtts = args.rtts
    rows = []

    def row(name, goal, cells, anchor):
        rows.append([name] + cells + [goal, anchor])

    def per_rtt(key, fn):
        return [fn(out[key][r]) if key in out and r in out[key] else "-" for r in rtts]

    row("save to server, watch on, 1,000 files (median)", "<= 0.5x",
        per_rtt("save", lambda m: cell_ratio(m["prog"]["median"], m["anchor"]["median"])),
        "inotifywait + curl loop, same writes")
    row("  logins per save", "-",
        per_rtt("save", lambda m: "%.2f (anchor %.2f)" % (
            m["prog"]["probe"]["sessions"] / args.writes,
            m["anchor"]["probe"]["sessions"] / args.writes)), "the same loop")
    lb = out.get("loopback", {})
    for n in args.loopback_sizes:
        m = lb.get(n)
        row("save to server, loopback, %s files (median)" % "{:,}".format(n), "<= 2x",
            [cell_ratio(m["prog"]["median"], m["anchor"]["median"]) if m else "-"] +
            ["(loopback)"] * (len(rtts) - 1), "inotifywait + curl loop, no proxy")
    safe = program_knows(args.build, "TempUpload")
    def vs_curl(m, k):
        cell = cell_ratio(m[k], m["curl"])
        if m["stalls"][0]:
            cell += "; %.2fx against curl less its waits" % ratio(m[k], m["curl_net"])
        return cell
    # TempUpload=1 is the default where the program knows the key: the
    # passes above are with the safe replace.
    row("first pass 200 x 4 KiB, Connections=1" + (", safe replace on" if safe else ""),
        "<= 0.9x", per_rtt("first", lambda m: vs_curl(m, "c1")), "curl -K, one connection")
    if "first" in out and not safe:
        row("  the same with the safe replace (TempUpload=1)", "<= 0.9x",
            ["n/a (needs TempUpload=1)"] * len(rtts), "curl -K, one connection")
    row("first pass 200 x 4 KiB, Connections=8", "<= 0.2x",
        per_rtt("first", lambda m: vs_curl(m, "c8")), "curl -K, one connection")
    row("  curl's own waits before a data connection (count, s)", "-",
        per_rtt("first", lambda m: "%d, %.1f s" % tuple(m["stalls"])), "-")
    row("first pass 200 x 4 KiB, Connections=4", "<= 1x",
        per_rtt("first", lambda m: cell_ratio(m["c4"], m["lftp4"])),
        "lftp mirror -R --parallel=4")
    row("round trips per file, Connections=1 (time / RTT)", "<= 1x curl's",
        [("%.2f against curl's %.2f: %.2fx" % (m["c1"] / 200 / (r / 1000.0),
                                               m["curl"] / 200 / (r / 1000.0),
                                               ratio(m["c1"], m["curl"])))
         if r and "first" in out and r in out["first"] and (m := out["first"][r]) else "-"
         for r in rtts], "curl -K, one connection")
    for name, t in out.get("trips", {}).items():
        cell = ("n/a (%s)" % t["na"]) if "na" in t else "%.2f against curl's %.2f: %.2fx" % (
            t["wendlemoor"]["trips"], t["curl"]["trips"],
            ratio(t["wendlemoor"]["trips"], t["curl"]["trips"]))
        row("round trips per file (counted), %s" % name, "as few as the server allows",
            [cell] + ["(counted at 0 ms)"] * (len(rtts) - 1), "curl -K, one connection")
    for name, got in out.get("pipeline", {}).items():
        ok = [k for k, v in got.items() if v is True]
        row("sent before the previous reply, %s" % name, "(facts)",
            ["accepts " + (", ".join(ok) or "none")] + ["(no proxy)"] * (len(rtts) - 1),
            "-")
    row("idle: control connections open between passes", "<= 1",
        per_rtt("save", lambda m: "%d (anchor %d)" % (m["prog"]["probe"]["between"],
                                                      m["anchor"]["probe"]["between"])),
        "the same loop")
    row("idle: open after %g idle minutes" % args.idle_minutes, "0",
        per_rtt("save", lambda m: "-" if m["prog"]["probe"]["later"] is None else
                "%d" % m["prog"]["probe"]["later"]), "the same loop (holds none)")
    mm = out.get("million")
    if mm:
        p, a = mm["watch"]["prog"], mm["watch"]["anchor"]
        na = len(rtts) - 1
        row("CPU per saved file, %s files watched" % "{:,}".format(args.million),
            "<= 10 ms (about 1x)",
            [cell_ratio(p["cpu"] / p["saves"] * 1000, a["cpu"] / a["saves"] * 1000, "ms",
                        "%.1f")] + ["(loopback)"] * na, "inotifywait + curl loop, CPU per save")
        if mm["one"] is not None:
            row("  state save, one file changed (bench/state, CPU, median of 100)",
                "<= 10 ms (%.4fx the pass here)" % ratio(0.010, mm["pass"]),
                ["%.1f ms: %.4fx the unchanged pass" % (mm["one"] * 1000,
                                                        ratio(mm["one"], mm["pass"]))] +
                ["-"] * na, "bench/pass's pass over the same tree")
        row("  state written whole (bench/state, best of 3)", "",
            ["%.3f s: %.2fx the unchanged pass" % (mm["save"], ratio(mm["save"], mm["pass"]))] +
            ["-"] * na, "bench/pass's pass over the same tree")
        pp, ap = 100 * p["cpu"] / p["wall"], 100 * a["cpu"] / a["wall"]
        row("CPU while a file is saved every 2-5 s, %s watched" % "{:,}".format(args.million),
            "<= 1.5 %% (%.2fx here)" % ratio(1.5, ap),
            [cell_ratio(pp, ap, "%", "%.2f")] + ["(loopback)"] * na, "inotifywait + curl loop")
        row("unchanged pass, %s files (wall, best of 3)" % "{:,}".format(args.million), "<= 1x",
            [cell_ratio(mm["pass"], mm["find"])] + ["-"] * na, "find -type f -newer")
    w = out.get("window")
    if w:
        row("window CPU, first pass of 1,000 (median of ratios)", "<= 1.5x",
            ["%.2fx (%.2f / %.2f ms a file)" % (w["ratio"], w["window"], w["sync"])] +
            ["(loopback)"] * (len(rtts) - 1), "wendlemoor-sync, same pass")
    pf = out.get("pure")
    if pf:
        cell = ("n/a (%s)" % pf["na"]) if "na" in pf else \
            "%d of %d complete; %s" % (pf["complete"], pf["runs"],
                                       cell_ratio(pf["median"], pf["lftp"]))
        row("Connections=8, Pure-FTPd, 1,000 files", "all complete",
            [cell] + ["(loopback)"] * (len(rtts) - 1), "lftp mirror -R --parallel=8 (time)")

    empty = ("-", "(loopback)", "(counted at 0 ms)", "(no proxy)")
    rows = [r for r in rows if any(c not in empty for c in r[1:1 + len(rtts)])]
    head = ["row"] + ["%g ms" % r for r in rtts] + ["goal", "anchor"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print("\n== summary: ratio = wendlemoor / anchor (lower is better), medians, same run; "
          "round trip through the delay proxy")
    for i, r in enumerate([head] + rows):
        print(" | ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        if i == 0:
            print("-+-".join("-" * w for w in widths))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="a Release build folder")
    p.add_argument("--rtts", default="0,20,50,100", help="round trips in ms")
    p.add_argument("--parts", default=",".join(PARTS))
    p.add_argument("--rounds", type=int, default=3, help="rounds of each timed comparison")
    p.add_argument("--writes", type=int, default=15, help="saves per tool in the save rows")
    p.add_argument("--idle-minutes", type=float, default=4.0,
                   help="idle wait before the last connection count (at the first RTT)")
    p.add_argument("--trip-files", type=int, default=50)
    p.add_argument("--loopback-sizes", default="1000,100000")
    p.add_argument("--million", type=int, default=1000000)
    p.add_argument("--million-writes", type=int, default=12)
    p.add_argument("--pure-runs", type=int, default=20)
    p.add_argument("--timeout", type=int, default=60)
    p.add_argument("--seed", type=int, default=19)
    args = p.parse_args()
    args.rtts = [float(x) for x in args.rtts.split(",") if x]
    args.rtts = [int(x) if x == int(x) else x for x in args.rtts]
    args.loopback_sizes = [int(x) for x in args.loopback_sizes.split(",") if x]
    parts = args.parts.split(",")
    for tool in ("inotifywait", "curl", "lftp"):
        if not shutil.which(tool):
            raise SystemExit("%s missing: run scripts/install-deps" % tool)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print("load average at the start: %.1f %.1f %.1f on %d cores"
          % (os.getloadavg() + (os.cpu_count(),)), flush=True)
    work = tempfile.mkdtemp(prefix="wendlemoor-wan-bench-")
    os.chmod(work, 0o755)  # the servers' users must reach their folders
    out = {}

    def save_rows(py):
        print("== save to server, watch on, 1,000 files, through the proxy", flush=True)
        site = os.path.join(work, "site-save")
        leaves = wp.make_tree(site, 1000, 2048, mtime=wp.OLD)
        for rtt in args.rtts:
            save(args, work, py, rtt, args.rtts[0], site, leaves, out)
        shutil.rmtree(site, ignore_errors=True)

    def first_rows(py):
        print("== first pass, 200 x 4 KiB, through the proxy", flush=True)
        site, names, dirs = new_tree(work, "site-first", 200)
        for rtt in args.rtts:
            try:
                first(args, work, py, rtt, site, names, dirs, out)
            except Exception as e:  # the other round trips still run
                print("   %g ms failed: %r" % (rtt, e), flush=True)
        shutil.rmtree(site, ignore_errors=True)
    runs = {"check": lambda py: check(args, work, py, out), "save": save_rows,
            "first": first_rows, "trips": lambda py: trips(args, work, out),
            "pipeline": lambda py: pipeline(args, work, out),
            "loopback": lambda py: loopback(args, work, py, out),
            "million": lambda py: million(args, work, py, out),
            "window": lambda py: window(args, work, py, out),
            "pure": lambda py: pure(args, work, out)}
    try:
        for part in PARTS:
            if part not in parts:
                continue
            # A server of its own for each part: one that broke stays with its part.
            folder = tempfile.mkdtemp(prefix="py-", dir=work)
            py = sv.PyFtpd(folder)
            try:
                runs[part](py)
            except Exception as e:  # the other rows still run
                print("%s failed: %r" % (part, e), flush=True)
            finally:
                py.stop()
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        # Also when stopped: what was measured is printed, before the trees go
        # (a million files take minutes to delete on some disks).
        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
        summary(args, out)
        sys.stdout.flush()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
