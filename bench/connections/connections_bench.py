#!/usr/bin/python3
"""A large first pass over several connections, the program as a user runs it,
against the usual tools in the same rounds, on loopback:

  wendlemoor-sync startstop with Connections=N (CreateFolders=1, FirstPass=all)
  lftp -e 'mirror -R --parallel=N'
  rclone copy --transfers N

Every round starts from an empty remote folder and is timed from launch to
exit; then every file is compared byte for byte with what the server holds,
and nothing else may be left there (no temporary file). A round in which the
program left a file missing, short or different fails the bench (exit 1), as
does one in which the history of the pass or its standard output lost a
"changed : " line; an anchor's incomplete round is said and counted. The servers are vsftpd (anonymous uploads, as the tests'
support code starts it) and, where unpacked, Pure-FTPd.

  --files 100000 --connections 8,4 --rounds 5 --servers vsftpd,pure-ftpd
  --max-clients 4   vsftpd refuses the connections past 4 ("421 There are too
                    many connected users"): each tool must still send all
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "wan"))
import servers as srv  # noqa: E402
wp = srv.wp


class Vsftpd(wp.Vsftpd):
    """The bench's vsftpd, which lets the anonymous user make folders (each
    tool makes the tree's folders itself), and may limit its clients."""

    def __init__(self, work, max_clients=0):
        super().__init__(work)
        conf = os.path.join(work, "vsftpd", "vsftpd.conf")
        wp.end(self.proc)
        with open(conf) as f:
            text = f.read()
        text = text.replace("anon_mkdir_write_enable=NO", "anon_mkdir_write_enable=YES")
        text = text.replace("max_clients=0", "max_clients=%d" % max_clients)
        for _ in range(5):
            self.port = wp.free_port()
            text = "\n".join(l if not l.startswith("listen_port=") else "listen_port=%d" % self.port
                             for l in text.splitlines()) + "\n"
            with open(conf, "w") as f:
                f.write(text)
            self.proc = subprocess.Popen([self.PROGRAM, conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wp.wait_listener(self.port, self.proc):
                self.host = "127.0.0.1:%d" % self.port
                return
            wp.end(self.proc)
        raise RuntimeError("vsftpd did not start")


def make_site(root, files, size):
    """100 files per folder, 10 folders per upper folder; each file's bytes its own."""
    names = []
    for i in range(files):
        leaf = os.path.join("d%03d" % (i // 1000), "e%d" % ((i // 100) % 10))
        if i % 100 == 0:
            os.makedirs(os.path.join(root, leaf))
        name = os.path.join(leaf, "page_%06d.html" % i)
        head = ("<p>%d</p>\n" % i).encode()
        with open(os.path.join(root, name), "wb") as f:
            f.write((head * (size // len(head) + 1))[:size])
        names.append(name)
    return names


def arrived(site, target, names):
    """Files missing or unlike the local one, and names the server holds beyond them."""
    bad = [n for n in names
           if not os.path.isfile(os.path.join(target, n)) or
           not filecmp.cmp(os.path.join(site, n), os.path.join(target, n), shallow=False)]
    wanted = set(names)
    extra = []
    for d, _, files in os.walk(target):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), target)
            if rel not in wanted:
                extra.append(rel)
    return bad, extra


def count_changed(path):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for l in f if "changed : " in l)
    except OSError:
        return -1


class Tools:
    def __init__(self, args, work, server, site):
        self.args, self.work, self.server, self.site = args, work, server, site
        self.exe = os.path.join(args.build, "headless", "wendlemoor-sync")
        self.obscured = subprocess.run(
            ["rclone", "obscure", server.password or "anonymous@"], check=True,
            capture_output=True, text=True).stdout.strip()

    def command(self, tool, n, rel, run_dir):
        s = self.server
        remote = s.remote(rel)
        if tool == "wendlemoor":
            ini = os.path.join(run_dir, "wendlemoor.ini")
            with open(ini, "w") as f:
                f.write("[Bench]\nHostname=%s\nUsername=%s\nPassword=%s\nLocaldir=%s\n"
                        "Hostdir=%s\nFilename=*.*\nConnections=%d\nCreateFolders=1\n"
                        "FirstPass=all\n" % (s.host, s.user, s.password, self.site, remote, n))
            return [self.exe, "--ini", ini, "startstop"]
        user = s.user or "anonymous"
        if tool == "lftp":
            login = "%s,%s" % (user, s.password)
            # No slash at the end: lftp would put the folder inside.
            return ["lftp", "-u", login, "-e",
                    "set cmd:fail-exit yes; mirror -R --parallel=%d %s %s; quit"
                    % (n, self.site, remote.rstrip("/")), "ftp://" + s.host]
        host, port = s.host.rsplit(":", 1)
        return ["rclone", "copy", self.site, ":ftp:" + remote.rstrip("/"), "--ftp-host", host,
                "--ftp-port", port, "--ftp-user", user, "--ftp-pass", self.obscured,
                "--transfers", str(n), "--checkers", str(n)]

    def round(self, tool, n, names, tag):
        rel = "%s-%d-%s" % (tool, n, tag)
        target = self.server.fresh(rel, [])
        run_dir = tempfile.mkdtemp(prefix="run-", dir=self.work)
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(run_dir, "state"),
                   XDG_CONFIG_HOME=os.path.join(run_dir, "config"),
                   RCLONE_CONFIG=os.path.join(run_dir, "rclone.conf"))
        out = os.path.join(run_dir, "out")
        start = time.monotonic()
        with open(out, "w") as o:
            proc = subprocess.run(self.command(tool, n, rel, run_dir), env=env,
                                  stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT)
        took = time.monotonic() - start
        bad, extra = arrived(self.site, target, names)
        row = {"time": took, "code": proc.returncode, "bad": bad, "extra": extra}
        if tool == "wendlemoor":
            # A pass's lines are whole in the log or, rotated after it, in its older part.
            logs = [os.path.join(d, f) for d, _, fs in os.walk(env["XDG_STATE_HOME"]) for f in fs
                    if f.endswith(".log") or f.endswith(".log.1")]
            row["history"] = sum(count_changed(p) for p in logs)
            row["stdout"] = count_changed(out)
            with open(out, errors="replace") as f:
                row["said"] = [l.strip() for l in f if not l.startswith(("changed : ", "Sending "))]
        row["ok"] = (not bad and not extra and proc.returncode == 0 and
                     row.get("history", len(names)) == len(names) and
                     row.get("stdout", len(names)) == len(names))
        if row["ok"]:
            self.server.drop(rel)
            shutil.rmtree(run_dir, ignore_errors=True)
        else:
            row["kept"] = (target, run_dir)
        return row


def describe(tool, n, row, files):
    text = "%-10s N=%d %7.2f s exit %d: %d of %d whole" % (
        tool, n, row["time"], row["code"], files - len(row["bad"]), files)
    if row["extra"]:
        text += ", %d other files left (%s)" % (len(row["extra"]), row["extra"][0])
    if "history" in row:
        text += ", history %d, stdout %d changed lines" % (row["history"], row["stdout"])
    # What the pass said besides its files: a lost connection's files given to others shows here.
    said = [l for l in row.get("said", []) if not l.startswith((
        "Password of", "First search", "Older files", "Secret store", "remote folder made",
        "Sent %d files" % files))]
    if said:
        text += "\n      " + "\n      ".join(said[:4])
    if not row["ok"]:
        text += "  INCOMPLETE (kept: %s)" % ", ".join(row["kept"])
        if row["bad"]:
            text += " first missing: " + row["bad"][0]
    return text


def bench(args, work, server, names):
    tools = Tools(args, work, server, args.site)
    failed = 0
    summary = []
    for n in args.connections:
        times = {t: [] for t in args.tools}
        complete = {t: 0 for t in args.tools}
        print("== %s: %d files of %d bytes, %d connections" % (server.name, len(names), args.size, n),
              flush=True)
        for r in range(args.rounds):
            order = args.tools[r % len(args.tools):] + args.tools[:r % len(args.tools)]
            for tool in order:
                row = tools.round(tool, n, names, str(r))
                print("  round %d %s" % (r + 1, describe(tool, n, row, len(names))), flush=True)
                times[tool].append(row["time"])
                complete[tool] += row["ok"]
                # An anchor's incomplete round is said; ours fails the bench.
                failed += tool == "wendlemoor" and not row["ok"]
        med = {t: statistics.median(v) for t, v in times.items()}
        line = "%s N=%d: %s" % (server.name, n, ", ".join(
            "%s %.2f s (%d/%d complete)" % (t, med[t], complete[t], args.rounds) for t in args.tools))
        if "wendlemoor" in med:
            line += "; " + ", ".join("wendlemoor/%s %.2fx" % (t, med["wendlemoor"] / med[t])
                                     for t in args.tools if t != "wendlemoor" and med[t] > 0)
        summary.append(line)
    return failed, summary


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    a.add_argument("--build", required=True)
    a.add_argument("--files", type=int, default=100000)
    a.add_argument("--size", type=int, default=1024)
    a.add_argument("--connections", default="8,4")
    a.add_argument("--rounds", type=int, default=5)
    a.add_argument("--servers", default="vsftpd,pure-ftpd")
    a.add_argument("--tools", default="wendlemoor,lftp,rclone")
    a.add_argument("--max-clients", type=int, default=0)
    args = a.parse_args()
    args.connections = [int(x) for x in args.connections.split(",")]
    args.tools = args.tools.split(",")
    for tool in args.tools:
        if tool != "wendlemoor" and not shutil.which(tool):
            sys.exit("%s missing: run scripts/install-deps" % tool)
    work = tempfile.mkdtemp(prefix="wendlemoor-connections-")
    os.chmod(work, 0o755)
    args.site = os.path.join(work, "site")
    os.makedirs(args.site)
    started = time.monotonic()
    names = make_site(args.site, args.files, args.size)
    print("site of %d files made in %.1f s" % (len(names), time.monotonic() - started), flush=True)
    failed, summary = 0, []
    for name in args.servers.split(","):
        if name == "vsftpd":
            why = Vsftpd.unavailable()
            server = None if why else Vsftpd(os.path.join(work, "vsftpd-%d" % args.max_clients),
                                             args.max_clients)
        elif name == "pure-ftpd":
            server, why = srv.start(srv.PureFtpd, os.path.join(work, "pure-ftpd"))
        else:
            sys.exit("unknown server " + name)
        if not server:
            print("(%s skipped: %s)" % (name, why))
            continue
        try:
            f, s = bench(args, work, server, names)
            failed += f
            summary += s
        finally:
            server.stop()
    print("\n".join(["== summary (median of %d rounds)" % args.rounds] + summary))
    if failed:
        print("%d incomplete rounds of wendlemoor-sync: the bench fails" % failed)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
