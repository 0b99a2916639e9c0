#!/usr/bin/python3
"""The program as a user runs it, against its anchors, in the same run.

  first-pass   N new 4 KiB files: `wendlemoor startstop` (offscreen, a whole
               process, from launch until the last file is complete on the
               server) against the curl command line sending the same files
               over one connection to the same pyftpdlib server. Rounds are
               interleaved A B A B; medians and the ratio per pair.
  first-stor   N new files: launch to the first STOR the server sees, against
               the engine's own search and decisions building the same queue
               (pass_bench --queue), with the peak RSS of both.

  cpu          N new 4 KiB files: the CPU time (user and system, whole process)
               of `wendlemoor startstop` against `wendlemoor-sync startstop`
               for the same pass, per file beyond a pass of no file (start-up
               and the login aside); rounds interleaved, medians, the ratio.

Usage: program_bench.py --build DIR first-pass [--files 1000] [--rounds 5] [--tls]
       program_bench.py --build DIR first-stor [--files 100000]
       program_bench.py --build DIR cpu [--files 1000] [--rounds 5]
The server is tests/support/ftpd.py on 127.0.0.1, an ephemeral port.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USER, PASSWORD = "bench", "bench pass"


class Server:
    def __init__(self, work, tls=False):
        self.root = os.path.join(work, "ftproot")
        os.makedirs(self.root)
        self.log = os.path.join(work, "ftpd.log")
        command = ["/usr/bin/python3", os.path.join(ROOT, "tests/support/ftpd.py"), "--root",
                   self.root, "--log", self.log, "--user", USER, "--password", PASSWORD]
        self.tls = tls
        if tls:
            # Explicit TLS with a certificate of this run's making.
            certs = os.path.join(work, "certs")
            os.makedirs(certs)
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/support/mkcerts.py"),
                            "--out", certs], check=True)
            self.ca = os.path.join(certs, "ca.pem")
            cert = os.path.join(certs, "good.pem")
            command += ["--tls", "explicit", "--tls-cert", cert,
                        "--tls-key", os.path.join(certs, "good.key")]
            out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  cert], check=True, capture_output=True, text=True).stdout
            self.fingerprint = out.strip().split("=", 1)[1]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())
        self.host = "127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)

    def fresh(self, folder):
        path = os.path.join(self.root, folder)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path


def make_tree(root, files, size):
    data = b"x" * size
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 1000), "e%d" % ((i // 100) % 10))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "page_%06d.html" % i), "wb") as f:
            f.write(data)
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, ns in os.walk(root) for n in ns)


def install(work, build, server, site, remote):
    """The portable layout: the program with its wendlemoor.ini beside it."""
    folder = tempfile.mkdtemp(prefix="wendlemoor-exe-", dir=work)
    exe = os.path.join(folder, "wendlemoor")
    shutil.copy2(os.path.join(build, "window/wendlemoor"), exe)
    with open(os.path.join(folder, "wendlemoor.ini"), "w") as f:
        host = ("ftpes://" if server.tls else "") + server.host
        f.write("[Bench]\nHostname=%s\nUsername=%s\nLocaldir=%s\nHostdir=%s\nFilename=*.*\n"
                % (host, USER, site, remote))
        if server.tls:
            # The test CA is in no system store: the certificate is pinned.
            f.write("TrustedCertificate=%s\n" % server.fingerprint)
    # The password through the legacy key: no secret store is needed here.
    with open(os.path.join(folder, "wendlemoor.ini"), "a") as f:
        f.write("Password=%s\n" % PASSWORD)
    return exe


def complete(folder, names, size):
    for n in names:
        try:
            if os.path.getsize(os.path.join(folder, n)) != size:
                return False
        except OSError:
            return False
    return True


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def launch(exe):
    # Its own state folder: each round is a first use of the target.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
               XDG_STATE_HOME=tempfile.mkdtemp(prefix="wendlemoor-state-"))
    env.pop("DISPLAY", None)
    return subprocess.Popen([exe, "startstop"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def end(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_curl(server, site, names, remote_dir, work):
    # Like the program, curl gets its remote folders made beforehand.
    target = server.fresh(remote_dir)
    for n in names:
        os.makedirs(os.path.dirname(os.path.join(target, n)), exist_ok=True)
    cfg = os.path.join(work, "curl.cfg")
    with open(cfg, "w") as f:
        f.write('silent\nshow-error\nfail\nftp-method = nocwd\nuser = "%s:%s"\n' % (USER, PASSWORD))
        if server.tls:
            # The same as the program: TLS required on both connections, at most 1.2.
            f.write('ssl-reqd\ntls-max = 1.2\ncacert = "%s"\n' % server.ca)
        for n in names:
            f.write('upload-file = "%s"\nurl = "ftp://%s/%%2F%s/%s"\n'
                    % (os.path.join(site, n), server.host, remote_dir, n))
    start = time.monotonic()
    subprocess.run(["curl", "--disable", "-K", cfg], check=True)
    return time.monotonic() - start


def first_pass(args, work, server):
    site = os.path.join(work, "site")
    names = make_tree(site, args.files, 4096)
    remote = "prog"
    # The program never creates remote folders: the server has them made.
    exe = install(work, args.build, server, site, "/" + remote + "/")
    progs, curls, ratios = [], [], []
    for r in range(args.rounds + 1):
        # curl creates the folders it needs; the program's are made for it.
        target = server.fresh(remote)
        for n in names:
            os.makedirs(os.path.dirname(os.path.join(target, n)), exist_ok=True)
        p = run_program_keep(exe, server, names, 4096, remote)
        c = run_curl(server, site, names, "curl", work)
        if r == 0:
            continue  # warm-up
        progs.append(p)
        curls.append(c)
        ratios.append(p / c)
        print("round %d: wendlemoor %.3f s, curl %.3f s, ratio %.2f" % (r, p, c, p / c))
    print("%d x 4 KiB, median: wendlemoor %.3f s (%.0f files/s), curl %.3f s (%.0f files/s), "
          "time ratio wendlemoor / curl (lower is better): of medians %.2fx, median of ratios "
          "%.2fx (aim <= 1.2x)"
          % (args.files, statistics.median(progs), args.files / statistics.median(progs),
             statistics.median(curls), args.files / statistics.median(curls),
             statistics.median(progs) / statistics.median(curls), statistics.median(ratios)))


def run_program_keep(exe, server, names, size, remote_dir):
    """Like run_program, but the folders made beforehand stay."""
    target = os.path.join(server.root, remote_dir)
    start = time.monotonic()
    proc = launch(exe)
    while not (complete(target, names[-1:], size) and complete(target, names, size)):
        if proc.poll() is not None:
            raise SystemExit("wendlemoor ended early with %s" % proc.returncode)
        if time.monotonic() - start > 600:
            raise SystemExit("wendlemoor did not send everything in 600 s")
        time.sleep(0.002)
    took = time.monotonic() - start
    end(proc)
    return took


def first_stor(args, work, server):
    site = os.path.join(work, "site")
    make_tree(site, args.files, 16)
    # The remote folders exist, as on a real site: stores succeed and leave
    # nothing behind (a refused store would be remembered as refused).
    for d, _, _ in os.walk(site):
        os.makedirs(os.path.join(server.root, "www", os.path.relpath(d, site)), exist_ok=True)
    exe = install(work, args.build, server, site, "/www/")
    # The engine alone: search and decisions building the queue of all files.
    out = subprocess.run([os.path.join(args.build, "bench/pass/pass_bench"), "--dir", site,
                          "--queue", "--runs", "3"], check=True, capture_output=True,
                         text=True).stdout
    print(out.rstrip())
    queue_s = float([l for l in out.splitlines() if l.startswith("queue built")][0].split()[2])
    engine_rss = int([l for l in out.splitlines() if l.startswith("peak RSS")][0].split()[2])
    times, rsss = [], []
    for r in range(args.rounds):
        open(server.log, "w").close()
        start = time.monotonic()
        proc = launch(exe)
        seen = None
        while seen is None:
            with open(server.log, errors="replace") as f:
                if "<- STOR " in f.read():
                    seen = time.monotonic() - start
            if proc.poll() is not None:
                raise SystemExit("wendlemoor ended early")
            if time.monotonic() - start > 600:
                raise SystemExit("no STOR in 600 s")
            time.sleep(0.005)
        # Let it queue and send for a moment, then take its peak.
        time.sleep(1.0)
        rss = peak_rss_kib(proc.pid)
        end(proc)
        times.append(seen)
        rsss.append(rss)
        print("round %d: first STOR after %.3f s, peak RSS %d KiB" % (r + 1, seen, rss))
    t, m = statistics.median(times), statistics.median(rsss)
    # Aims: launch and login add little to building the queue; the window's own
    # memory stays below the engine's for a tree this size.
    print("%d new files: first STOR after %.3f s (median), engine's queue %.3f s, time ratio "
          "%.2fx (lower is better; aim <= 1.2x); peak RSS %d KiB against the engine's %d KiB, "
          "ratio %.2fx (aim <= 2x)"
          % (args.files, t, queue_s, t / queue_s, m, engine_rss, m / engine_rss))


def run_for_cpu(command, state, done):
    """A whole process, until it ends by itself (wendlemoor-sync) or done()
    holds (the window stays open after its pass: then SIGTERM, as a user
    closing it); its user + system CPU seconds."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_STATE_HOME=state)
    env.pop("DISPLAY", None)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
    start = time.monotonic()
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if done is not None and done():
            proc.send_signal(signal.SIGTERM)
            _, status, usage = os.wait4(proc.pid, 0)
            break
        if time.monotonic() - start > 600:
            proc.kill()
            raise SystemExit("%s did not finish in 600 s" % command[0])
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        log.seek(0)
        raise SystemExit("%s ended with %d:\n%s" % (command[0], proc.returncode,
                                                   log.read().decode(errors="replace")))
    return usage.ru_utime + usage.ru_stime


def state_saved(state):
    folder = os.path.join(state, "wendlemoor")
    return os.path.isdir(folder) and any(n.endswith(".state") for n in os.listdir(folder))


def cpu(args, work, server):
    sites = {}
    for n in (0, args.files):
        site = os.path.join(work, "site-%d" % n)
        os.makedirs(site)
        sites[n] = (site, make_tree(site, n, 4096))
    exes = {}
    for n, (site, names) in sites.items():
        exe = install(work, args.build, server, site, "/prog%d/" % n)
        sync = os.path.join(os.path.dirname(exe), "wendlemoor-sync")
        shutil.copy2(os.path.join(args.build, "headless/wendlemoor-sync"), sync)
        ini = os.path.join(os.path.dirname(exe), "wendlemoor.ini")
        exes[n] = {"window": [exe, "startstop"],
                   "sync": [sync, "--ini", ini, "startstop"]}
    cpu_s = {(k, n): [] for k in ("window", "sync") for n in sites}
    for r in range(args.rounds + 1):
        order = ("window", "sync") if r % 2 == 0 else ("sync", "window")
        for n, (site, names) in sites.items():
            for kind in order:
                target = server.fresh("prog%d" % n)
                for name in names:
                    os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
                state = tempfile.mkdtemp(prefix="state-", dir=work)
                started = time.monotonic()
                # The pass ends with its state written; with no file there is
                # none to write, and a second of idling costs next to nothing.
                done = (None if kind == "sync" else (lambda: state_saved(state)) if names else
                        (lambda: time.monotonic() - started > 1.0))
                used = run_for_cpu(exes[n][kind], state, done)
                if not complete(target, names, 4096):
                    raise SystemExit("%s did not send every file" % kind)
                if r > 0:  # the first round warms the caches
                    cpu_s[(kind, n)].append(used)
    m = {k: statistics.median(v) for k, v in cpu_s.items()}
    per = {k: (m[(k, args.files)] - m[(k, 0)]) / args.files for k in ("window", "sync")}
    print("CPU of a pass of no file: wendlemoor %.3f s, wendlemoor-sync %.3f s"
          % (m[("window", 0)], m[("sync", 0)]))
    print("CPU of %d x 4 KiB: wendlemoor %.3f s, wendlemoor-sync %.3f s"
          % (args.files, m[("window", args.files)], m[("sync", args.files)]))
    print("CPU per file: wendlemoor %.3f ms, wendlemoor-sync %.3f ms, ratio %.2f (aim <= 1.5)"
          % (1e3 * per["window"], 1e3 * per["sync"], per["window"] / per["sync"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("what", choices=["first-pass", "first-stor", "cpu"])
    p.add_argument("--files", type=int)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--tls", action="store_true", help="FTP over explicit TLS (ftpes://)")
    args = p.parse_args()
    if args.files is None:
        args.files = 100000 if args.what == "first-stor" else 1000
    work = tempfile.mkdtemp(prefix="wendlemoor-bench-")
    server = Server(work, tls=args.tls)
    try:
        {"first-pass": first_pass, "first-stor": first_stor, "cpu": cpu}[args.what](
            args, work, server)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
