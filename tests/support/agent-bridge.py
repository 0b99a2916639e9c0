#!/usr/bin/python3
"""Carries TCP connections on 127.0.0.1 to a Unix socket (an ssh-agent's).

Under Wine the tests' SSH clients cannot reach a Unix socket; the tests'
named pipe (tests/support/win/AgentReach.cpp) comes here instead. Prints
its port, then carries each connection until either side closes. Ends on
SIGTERM, as the broker stops it.
"""
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def carry(conn, path):
    agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        agent.connect(path)
    except OSError:
        conn.close()
        return
    threading.Thread(target=pump, args=(agent, conn), daemon=True).start()
    pump(conn, agent)


def main():
    path = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=carry, args=(conn, path), daemon=True).start()


if __name__ == '__main__':
    sys.exit(main())
