#!/usr/bin/env python3
"""Starts test servers for test processes that run under Wine.

A Windows process under Wine can start a Linux program but not wait for it
or read its output, so scripts/windows runs this broker on the Linux side and
the tests' Daemon asks it, over loopback TCP, one JSON line each way:

  {"op": "start", "argv": [...], "firstLine": true, "timeoutMs": 15000}
      -> {"ok": true, "pid": 123, "firstLine": "40123"}
     The server runs while the connection stays open; when it closes (the
     test is done, or died) the server gets SIGTERM, then SIGKILL after 3 s.
     Later lines on the same connection: {"op": "running"} -> {"running": bool}.
  {"op": "run", "argv": [...]} -> {"status": 0, "stdout": "..."}

Windows paths on Z: (the drive Wine maps to /) are turned into Linux paths.
Prints its port on the first line of stdout.
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading

ZPATH = re.compile(r'(?<![A-Za-z])[Zz]:(\\[^\s"\']*)')


def unix(arg):
    return ZPATH.sub(lambda m: m.group(1).replace('\\', '/'), arg)


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_first_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        return ''
    return proc.stdout.readline().decode('utf-8', 'replace').rstrip('\n')


def serve(conn):
    f = conn.makefile('rwb')
    proc = None
    try:
        line = f.readline()
        if not line:
            return
        # Names that are no UTF-8 pass as the bytes they are.
        req = json.loads(line.decode('utf-8', 'surrogateescape'))
        argv = [unix(a) for a in req['argv']]
        if req['op'] == 'run':
            try:
                done = subprocess.run(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                reply = {'status': done.returncode if done.returncode >= 0 else -1,
                         'stdout': done.stdout.decode('utf-8', 'surrogateescape')}
            except OSError as e:
                reply = {'status': -1, 'stdout': '', 'error': str(e)}
            f.write((json.dumps(reply) + '\n').encode())
            f.flush()
            return
        want_line = req.get('firstLine', False)
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE if want_line else subprocess.DEVNULL)
        except OSError as e:
            f.write((json.dumps({'ok': False, 'error': str(e)}) + '\n').encode())
            f.flush()
            return
        first = read_first_line(proc, req.get('timeoutMs', 15000) / 1000) if want_line else ''
        if want_line and not first:
            stop(proc)
            f.write((json.dumps({'ok': False, 'error': argv[0] + ' printed nothing at start'})
                     + '\n').encode())
            f.flush()
            return
        f.write((json.dumps({'ok': True, 'pid': proc.pid, 'firstLine': first}) + '\n').encode())
        f.flush()
        while True:
            line = f.readline()
            if not line:
                break
            if json.loads(line).get('op') == 'running':
                f.write((json.dumps({'running': proc.poll() is None}) + '\n').encode())
                f.flush()
    except (OSError, ValueError, KeyError):
        pass
    finally:
        if proc is not None:
            stop(proc)
        try:
            f.close()
            conn.close()
        except OSError:
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == '__main__':
    sys.exit(main())
