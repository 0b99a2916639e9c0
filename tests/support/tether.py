#!/usr/bin/python3
"""Runs the command given after "--" for as long as its own stdin stays open.

For servers that do not watch their input (sshd, ssh-agent, rclone): when
the test that started this goes, even by a crash, its end of the pipe
closes and the server is ended with it. SIGTERM ends the server too. The
server's stdout is this one's, so a first line it prints reaches the test.
"""
import os
import signal
import subprocess
import sys
import threading


def main():
    argv = sys.argv[sys.argv.index("--") + 1:]
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL)

    def stop(*_):
        # The main thread's wait sees the end; a server that ignores the
        # request is killed a while later.
        if child.poll() is None:
            child.terminate()
            killer = threading.Timer(3, child.kill)
            killer.daemon = True
            killer.start()

    signal.signal(signal.SIGTERM, stop)
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    child.wait()
    os._exit(child.returncode if child.returncode >= 0 else 1)


if __name__ == "__main__":
    main()
