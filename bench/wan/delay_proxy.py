#!/usr/bin/python3
"""A delay proxy for plain FTP: a round trip of our choosing on loopback.

Sits between a client and an FTP server on 127.0.0.1. Every byte stream, the
control connection and each passive data connection, gets a one-way delay of
RTT/2 in each direction, and a connection costs what TCP's handshake costs on
such a line: the client's first bytes leave one round trip after its connect,
the server sees the connection half a round trip later, so a greeting reaches
the client two round trips after the connect.

Passive replies (227 PASV, 229 EPSV) are rewritten to a port of the proxy's
own, opened for that reply, so the data connections go through it too. Active
mode (PORT, EPRT) is passed on as it is and is not delayed; TLS cannot be
rewritten and is not supported.

The client's connect returns at once on loopback, whatever the proxy does, so a
client that waits for its data connection before its next command (libcurl
does) would save a round trip per transfer. The proxy puts it back: control
bytes that arrive within one round trip after a data connection of that
control connection was accepted count as sent one round trip after that
accept (--no-data-wait turns this off).

It counts what it sees: control connections (open now, at most, in all),
commands and final replies per command name, data connections.

As a program:
    delay_proxy.py --target 127.0.0.1:2121 --rtt-ms 50 [--port 0]
prints the port it listens on as its first line, runs until its standard
input closes or SIGTERM, then prints its counts as one JSON line.
As a module: ProxyThread(("127.0.0.1", port), rtt_ms).port, .counts(),
.reset(), .stop().
"""
import argparse
import asyncio
import collections
import json
import re
import select
import signal
import socket
import sys
import threading

PASV = re.compile(rb"^227 (.*?)\(?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)?(.*)$", re.S)
EPSV = re.compile(rb"^229 (.*?)\(([^0-9])\2\2(\d+)\2\)(.*)$", re.S)
QUEUE_LIMIT = 8 << 20  # bytes in flight per direction before the proxy stops reading


class Counts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.sessions = 0          # control connections accepted
        self.max_open = 0          # most control connections open at once
        self.data = 0              # data connections accepted
        self.commands = collections.Counter()
        self.replies = collections.Counter()  # final replies, by first digit + "xx"

    def as_dict(self, open_now):
        return dict(sessions=self.sessions, open=open_now, max_open=self.max_open,
                    data=self.data, commands=dict(self.commands),
                    command_total=sum(self.commands.values()),
                    replies=dict(self.replies), reply_total=sum(self.replies.values()))


class Direction:
    """One direction of one byte stream: what is read goes out RTT/2 later.

    hold() sets a moment before which nothing read from now on counts as sent.
    """

    def __init__(self, proxy, reader, writer, on_chunk=None):
        self.proxy, self.reader, self.writer = proxy, reader, writer
        self.on_chunk = on_chunk   # bytes -> bytes to send (may buffer)
        self.not_before = 0.0
        self.queue = collections.deque()
        self.queued = 0
        self.wake = asyncio.Event()
        self.room = asyncio.Event()
        self.room.set()

    def hold(self, until):
        self.not_before = max(self.not_before, until)

    async def read_loop(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                await self.room.wait()
                chunk = await self.reader.read(65536)
                if not chunk:
                    break
                if self.on_chunk:
                    chunk = self.on_chunk(chunk)
                if chunk:
                    self.put(loop.time(), chunk)
        except (ConnectionError, OSError):
            pass
        self.put(loop.time(), None)  # end of stream, delayed as the bytes are

    def put(self, now, chunk):
        at = max(now, self.not_before) + self.proxy.one_way
        self.queue.append((at, chunk))
        if chunk:
            self.queued += len(chunk)
            if self.queued > QUEUE_LIMIT:
                self.room.clear()
        self.wake.set()

    async def send_loop(self):
        loop = asyncio.get_running_loop()
        try:
            while True:
                while not self.queue:
                    self.wake.clear()
                    await self.wake.wait()
                at, chunk = self.queue.popleft()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if chunk is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    await self.writer.drain()
                    return
                self.writer.write(chunk)
                self.queued -= len(chunk)
                if self.queued <= QUEUE_LIMIT:
                    self.room.set()
                await self.writer.drain()
        except (ConnectionError, OSError):
            pass


async def relay(proxy, c_reader, c_writer, upstream, accepted, up_filter=None,
                down_filter=None, on_up=None):
    """Both directions of one stream; the upstream connect one round trip and
    a half after the client's. Returns when both directions have ended."""
    loop = asyncio.get_running_loop()
    up = Direction(proxy, c_reader, None, up_filter)
    keep = proxy.tasks.add
    # The client's first bytes leave once its handshake is done.
    up.hold(accepted + proxy.rtt)
    if on_up:
        on_up(up)
    # Read the client already: what it sends waits in the queue.
    reading = asyncio.ensure_future(up.read_loop())
    keep(reading)
    wait = accepted + proxy.rtt + proxy.one_way - loop.time()
    if wait > 0:
        await asyncio.sleep(wait)
    try:
        s_reader, s_writer = await asyncio.open_connection(*upstream)
    except OSError:
        reading.cancel()
        c_writer.close()
        return
    up.writer = s_writer
    down = Direction(proxy, s_reader, c_writer, down_filter)
    tasks = [reading, asyncio.ensure_future(up.send_loop()),
             asyncio.ensure_future(down.read_loop()), asyncio.ensure_future(down.send_loop())]
    for t in tasks:
        keep(t)
        t.add_done_callback(proxy.tasks.discard)
    try:
        await asyncio.gather(*tasks)
    finally:
        for t in tasks:
            t.cancel()
        for w in (c_writer, s_writer):
            try:
                w.close()
            except OSError:
                pass


class ControlSession:
    def __init__(self, proxy, accepted):
        self.proxy = proxy
        self.accepted = accepted
        self.up = None          # the client-to-server Direction
        self.listeners = []     # passive listeners opened for this session
        self.cmd_buf = b""
        self.reply_buf = b""

    # client -> server: count commands, pass bytes unchanged
    def on_command_bytes(self, chunk):
        self.hold_behind_data_connect()
        self.cmd_buf += chunk
        while b"\n" in self.cmd_buf:
            line, self.cmd_buf = self.cmd_buf.split(b"\n", 1)
            word = line.strip().split(b" ", 1)[0].upper().decode("ascii", "replace")
            if word:
                self.proxy.stats.commands[word] += 1
        return chunk

    # server -> client: whole lines only, passive replies rewritten
    def on_reply_bytes(self, chunk):
        self.reply_buf += chunk
        out = []
        while b"\n" in self.reply_buf:
            line, self.reply_buf = self.reply_buf.split(b"\n", 1)
            line += b"\n"
            if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
                self.proxy.stats.replies[line[:1].decode() + "xx"] += 1
                line = self.rewrite(line)
            out.append(line)
        return b"".join(out)

    def rewrite(self, line):
        m = PASV.match(line)
        if m:
            host = ".".join(x.decode() for x in m.group(2, 3, 4, 5))
            port = int(m.group(6)) * 256 + int(m.group(7))
            mine = self.open_listener((host, port))
            return b"227 %s(127,0,0,1,%d,%d)%s" % (m.group(1), mine >> 8, mine & 255,
                                                   m.group(8))
        m = EPSV.match(line)
        if m:
            mine = self.open_listener((self.proxy.upstream[0], int(m.group(3))))
            d = m.group(2)
            return b"229 %s(%s%s%s%d%s)%s" % (m.group(1), d, d, d, mine, d, m.group(4))
        return line

    def hold_behind_data_connect(self):
        """The loop may read these bytes before the data connection the client
        made first: a connection waiting on a listener counts as taken now."""
        if not self.proxy.data_wait or self.up is None:
            return
        waiting = [e for e in self.listeners if e["open"] and not e["taken"]]
        if not waiting:
            return
        ready, _, _ = select.select([e["sock"] for e in waiting], [], [], 0)
        if ready:
            for e in waiting:
                if e["sock"] in ready:
                    e["taken"] = True
            self.up.hold(asyncio.get_running_loop().time() + self.proxy.rtt)

    def open_listener(self, target):
        """A port of our own for one data connection to target."""
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        sock.setblocking(False)
        entry = {"sock": sock, "taken": False, "open": True}

        def on_accept():
            # Taken at once, not in a task: the hold is set before the loop
            # can read the client's next command.
            try:
                conn, _ = sock.accept()
            except BlockingIOError:
                return
            accepted = loop.time()
            self.drop(entry)  # one data connection per passive reply
            self.proxy.stats.data += 1
            if self.up is not None and self.proxy.data_wait and not entry["taken"]:
                self.up.hold(accepted + self.proxy.rtt)
            entry["taken"] = True
            task = asyncio.ensure_future(self.data(conn, target, accepted))
            self.proxy.tasks.add(task)
            task.add_done_callback(self.proxy.tasks.discard)

        loop.add_reader(sock, on_accept)
        self.listeners.append(entry)
        return sock.getsockname()[1]

    async def data(self, conn, target, accepted):
        reader, writer = await asyncio.open_connection(sock=conn)
        await relay(self.proxy, reader, writer, target, accepted)

    def drop(self, entry):
        if entry["open"]:
            entry["open"] = False
            asyncio.get_running_loop().remove_reader(entry["sock"])
            entry["sock"].close()

    def close(self):
        for entry in self.listeners:
            self.drop(entry)


class DelayProxy:
    def __init__(self, upstream, rtt_ms, data_wait=True):
        self.upstream = upstream
        self.rtt = rtt_ms / 1000.0
        self.one_way = self.rtt / 2
        self.data_wait = data_wait
        self.stats = Counts()
        self.open = 0
        self.server = None
        self.tasks = set()

    def hold_task(self):
        # The loop keeps only weak references to tasks; a relay waiting on
        # its own streams alone must not be collected.
        task = asyncio.current_task()
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def start(self, port=0):
        self.server = await asyncio.start_server(self.control, "127.0.0.1", port)
        return self.server.sockets[0].getsockname()[1]

    async def control(self, reader, writer):
        self.hold_task()
        accepted = asyncio.get_running_loop().time()
        self.stats.sessions += 1
        self.open += 1
        self.stats.max_open = max(self.stats.max_open, self.open)
        session = ControlSession(self, accepted)

        def keep(up):
            session.up = up
        try:
            await relay(self, reader, writer, self.upstream, accepted,
                        up_filter=session.on_command_bytes,
                        down_filter=session.on_reply_bytes, on_up=keep)
        finally:
            session.close()
            self.open -= 1

    def counts(self):
        return self.stats.as_dict(self.open)

    def reset(self):
        self.stats.reset()
        self.stats.max_open = self.open


class ProxyThread:
    """The proxy on an event loop of its own, for a synchronous caller."""

    def __init__(self, upstream, rtt_ms, data_wait=True):
        self.proxy = DelayProxy(upstream, rtt_ms, data_wait)
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        box = {}

        def run():
            asyncio.set_event_loop(self.loop)
            box["port"] = self.loop.run_until_complete(self.proxy.start())
            started.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait()
        self.port = box["port"]
        self.host = "127.0.0.1:%d" % self.port

    def _call(self, fn):
        async def wrapped():
            return fn()
        return asyncio.run_coroutine_threadsafe(wrapped(), self.loop).result()

    def counts(self):
        return self._call(self.proxy.counts)

    def reset(self):
        self._call(self.proxy.reset)

    def stop(self):
        async def shutdown():
            self.proxy.server.close()
            # Cancelling may start more (a connection accepted meanwhile).
            while True:
                tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
                if not tasks:
                    break
                for t in tasks:
                    t.cancel()
                await asyncio.gather(*tasks, return_exceptions=True)
        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(timeout=10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)
        self.loop.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--target", required=True, help="the FTP server, HOST:PORT")
    p.add_argument("--rtt-ms", type=float, required=True, help="round trip added, in ms")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    p.add_argument("--no-data-wait", action="store_true",
                   help="do not hold control bytes behind a fresh data connection")
    args = p.parse_args()
    host, port = args.target.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost", "::1", "[::1]"):
        raise SystemExit("loopback targets only")
    proxy = DelayProxy(("127.0.0.1", int(port)), args.rtt_ms, not args.no_data_wait)
    loop = asyncio.new_event_loop()
    print(loop.run_until_complete(proxy.start(args.port)), flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read1(4096) or stop.set())
    loop.run_until_complete(stop.wait())
    print(json.dumps(proxy.counts()), flush=True)


if __name__ == "__main__":
    main()
