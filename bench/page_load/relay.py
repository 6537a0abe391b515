#!/usr/bin/env python3
"""A user-space TCP relay that stands for a long-distance path.

Each listener accepts on its own address and connects every accepted connection to its target.
Bytes move in both directions in order, each direction delayed by half the round-trip time, and
the sending side obeys a model of TCP's congestion window, because on loopback the kernel's own
would never come into play (no delay that it sees, 64 KB segments):

- the first bytes from the client leave only one round trip after the accept (the SYN/SYN-ACK
  exchange that the local connect() did not pay);
- a direction may have at most cwnd bytes in flight; cwnd starts at 10 segments of 1448 bytes and
  grows by every acknowledged byte (slow start, no loss, no upper bound), an acknowledgement
  coming back one round trip after the bytes left;
- after an idle period longer than the retransmission timeout (RTT + 200 ms) with nothing in
  flight, cwnd is halved per timeout elapsed, down to the initial window, as Linux does with
  tcp_slow_start_after_idle.

The receive window and bandwidth are not modelled. With an RTT of 0 bytes pass at once.

usage: relay.py --control SOCKET [--connection-log FILE]
                --listen NAME=IP:PORT,RTT_MS,TARGET_IP:PORT [--listen ...]
The control socket answers any line with JSON: per listener, connections accepted so far and
connections open now, and bytes carried each way. The connection log gets one JSON line per
connection when it ends: when it was accepted, when its first bytes came from either side, when
it ended (CLOCK_MONOTONIC seconds, the clock of Chromium's CDP timestamps) and its byte counts.
"""
import argparse
import asyncio
import collections
import json
import os
import signal
import socket

MSS = 1448
INITIAL_WINDOW = 10 * MSS
READ_SIZE = 64 * 1024
BUFFER_LIMIT = 1 << 20  # stop reading from a sender while this much waits for the window
EOF = object()


class Direction:
    """One direction of one connection: a queue in front of the modelled window, then a delay."""

    def __init__(self, writer, rtt, not_before, counters, key):
        self.loop = asyncio.get_running_loop()
        self.writer = writer
        self.rtt = rtt
        self.rto = rtt + 0.2
        self.not_before = not_before
        self.counters, self.key = counters, key
        self.pending = bytearray()
        self.eof = False
        self.inflight = 0
        self.cwnd = INITIAL_WINDOW
        self.last_send = None
        self.transit = collections.deque()  # bytes (or EOF) on the way, oldest first
        self.changed = asyncio.Event()
        self.room = asyncio.Event()
        self.room.set()
        self.done = asyncio.Event()  # everything delivered, EOF passed on
        self.task = self.loop.create_task(self.pump())

    def push(self, data):
        self.pending += data
        if len(self.pending) > BUFFER_LIMIT:
            self.room.clear()
        self.changed.set()

    def push_eof(self):
        self.eof = True
        self.changed.set()

    async def pump(self):
        while True:
            if not self.pending:
                if self.eof:
                    self.send(EOF, 0)
                    return
                self.changed.clear()
                await self.changed.wait()
                continue
            now = self.loop.time()
            if now < self.not_before:
                await asyncio.sleep(self.not_before - now)
                continue
            if self.rtt == 0:
                data = bytes(self.pending)
                self.pending.clear()
                self.room.set()
                self.send(data, len(data))
                continue
            if self.inflight == 0 and self.last_send is not None:
                idle = now - self.last_send
                restart = min(INITIAL_WINDOW, self.cwnd)
                while idle > self.rto and self.cwnd > restart:
                    self.cwnd >>= 1
                    idle -= self.rto
                self.cwnd = max(self.cwnd, restart)
            allowed = self.cwnd - self.inflight
            if allowed <= 0:
                self.changed.clear()
                await self.changed.wait()
                continue
            n = min(allowed, len(self.pending))
            data = bytes(self.pending[:n])
            del self.pending[:n]
            if len(self.pending) <= BUFFER_LIMIT:
                self.room.set()
            self.inflight += n
            self.last_send = now
            self.send(data, n)

    def send(self, item, n):
        if self.rtt == 0:
            self.transit.append(item)
            self.deliver()
            return
        now = self.loop.time()
        self.transit.append(item)
        self.loop.call_at(now + self.rtt / 2, self.deliver)
        if n:
            self.loop.call_at(now + self.rtt, self.ack, n)

    def deliver(self):
        # Timers due at the same instant may fire in any order; the deque keeps the bytes' order.
        item = self.transit.popleft()
        try:
            if item is EOF:
                if self.writer.can_write_eof():
                    self.writer.write_eof()
                self.done.set()
            else:
                self.counters[self.key] += len(item)
                self.writer.write(item)
        except (ConnectionError, OSError, RuntimeError):
            self.done.set()

    def ack(self, n):
        self.inflight -= n
        self.cwnd += n
        self.changed.set()


class Listener:
    def __init__(self, name, listen, rtt_ms, target, log):
        self.name = name
        self.log = log
        self.listen = listen
        self.rtt = rtt_ms / 1000.0
        self.target = target
        self.stats = {"accepted": 0, "open": 0, "bytes_up": 0, "bytes_down": 0, "rtt_ms": rtt_ms}

    async def handle(self, client_reader, client_writer):
        accepted = asyncio.get_running_loop().time()
        self.stats["accepted"] += 1
        self.stats["open"] += 1
        upstream_writer = None
        record = {"relay": self.name, "accepted": accepted}
        try:
            nodelay(client_writer)
            upstream_reader, upstream_writer = await asyncio.open_connection(*self.target)
            nodelay(upstream_writer)
            counts = {"bytes_up": 0, "bytes_down": 0}
            up = Direction(upstream_writer, self.rtt, accepted + self.rtt, self.stats, "bytes_up")
            down = Direction(client_writer, self.rtt, accepted, self.stats, "bytes_down")
            await asyncio.gather(copy(client_reader, up, record, "first_up", counts, "bytes_up"),
                                 copy(upstream_reader, down, record, "first_down", counts,
                                      "bytes_down"))
            record.update(counts)
            await asyncio.wait_for(asyncio.gather(up.done.wait(), down.done.wait()),
                                   timeout=60 + 4 * self.rtt)
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass
        finally:
            self.stats["open"] -= 1
            if self.log is not None:
                record["ended"] = asyncio.get_running_loop().time()
                self.log.write(json.dumps(record) + "\n")
                self.log.flush()
            for writer in (client_writer, upstream_writer):
                if writer is not None:
                    writer.close()


def nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def copy(reader, direction, record, first_key, counts, count_key):
    try:
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                break
            if first_key not in record:
                record[first_key] = asyncio.get_running_loop().time()
            counts[count_key] += len(data)
            direction.push(data)
            await direction.room.wait()
    except (ConnectionError, OSError):
        pass
    direction.push_eof()


def parse_listen(text, log):
    name, _, rest = text.partition("=")
    listen, rtt, target = rest.split(",")
    lip, _, lport = listen.rpartition(":")
    tip, _, tport = target.rpartition(":")
    return Listener(name, (lip, int(lport)), float(rtt), (tip, int(tport)), log)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", required=True)
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--connection-log")
    args = parser.parse_args()
    log = open(args.connection_log, "a") if args.connection_log else None
    listeners = [parse_listen(text, log) for text in args.listen]
    servers = []
    for listener in listeners:
        servers.append(await asyncio.start_server(listener.handle, *listener.listen,
                                                  reuse_address=True, backlog=512))

    async def control(reader, writer):
        await reader.readline()
        writer.write(json.dumps({l.name: l.stats for l in listeners}).encode() + b"\n")
        await writer.drain()
        writer.close()

    if os.path.exists(args.control):
        os.unlink(args.control)
    servers.append(await asyncio.start_unix_server(control, args.control))
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    asyncio.run(main())
