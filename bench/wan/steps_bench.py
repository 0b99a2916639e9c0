#!/usr/bin/python3
"""What sending ahead saves: round trips per file with commands sent ahead
against one command at a time, on the same server through the delay proxy.

The program is the same in both runs; the second starts from a state that
says the server takes no commands sent ahead (as a pass that found so
leaves it). Each figure is (time of a pass of N new files - time of a pass
of 1) / (N - 1) / RTT, so login and start-up cancel out.

  bench/wan/steps_bench.py --build build --rtt-ms 50 --files 40
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import servers as sv  # noqa: E402
from delay_proxy import ProxyThread  # noqa: E402

wp = sv.wp


class Via:
    def __init__(self, server, proxy):
        self._server, self.proxy, self.host = server, proxy, proxy.host

    def __getattr__(self, name):
        return getattr(self._server, name)


def add_files(site, tag, n):
    for i in range(n):
        with open(os.path.join(site, "%s_%03d.html" % (tag, i)), "wb") as f:
            f.write(b"<p>page</p>\n" * 300)


def run_pass(build, exe_folder, state):
    env = dict(os.environ, XDG_STATE_HOME=state)
    start = time.monotonic()
    subprocess.run([os.path.join(build, "headless/wendlemoor-sync"), "--ini",
                    os.path.join(exe_folder, "wendlemoor.ini"), "startstop"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=False)
    return time.monotonic() - start


def per_file(args, work, server, in_step):
    proxy = ProxyThread(("127.0.0.1", server.port), args.rtt_ms)
    via = Via(server, proxy)
    site = tempfile.mkdtemp(prefix="site-", dir=work)
    state = tempfile.mkdtemp(prefix="state-", dir=work)
    rel = "steps-%s" % ("in" if in_step else "ahead")
    server.fresh(rel, [])
    prog = wp.Program(work, args.build, via, site, via.remote(rel))
    try:
        add_files(site, "prime", 1)
        run_pass(args.build, prog.folder, state)  # the first pass: the state is made
        if in_step:
            for s in glob.glob(os.path.join(state, "wendlemoor", "*.state")):
                with open(s + ".server", "w") as f:
                    f.write("one command at a time\n")
        add_files(site, "one", 1)
        t1 = run_pass(args.build, prog.folder, state)
        add_files(site, "many", args.files)
        tn = run_pass(args.build, prog.folder, state)
    finally:
        proxy.stop()
        shutil.rmtree(site)
    return (tn - t1) / (args.files - 1) / (args.rtt_ms / 1000.0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("BUILD_DIR", "build-bench"))
    p.add_argument("--rtt-ms", type=float, default=50)
    p.add_argument("--files", type=int, default=40)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="wendlemoor-steps-")
    try:
        server, why = sv.start(sv.PyFtpd, os.path.join(work, "server"))
        if not server:
            print("n/a (%s)" % why)
            return
        try:
            ahead = per_file(args, work, server, False)
            step = per_file(args, work, server, True)
        finally:
            server.stop()
        print("pyftpdlib at %g ms: %.2f round trips a file sending ahead, %.2f one command at a "
              "time: %.2fx" % (args.rtt_ms, ahead, step, step / ahead if ahead else float("inf")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
