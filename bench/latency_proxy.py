#!/usr/bin/python3
"""A TCP forwarder that makes loopback look like a player's line: every chunk
is delayed by a fixed one-way time in each direction (loopback has no
distance), and with --rate-mbit the line also has a finite rate in each
direction, shared by all the connections of the proxy (one player, one line:
one token bucket per direction). A chunk then takes its size / rate on the
line, after every chunk given to that direction before it, and arrives the
delay after it has left the line; without --rate-mbit the line takes no time.
Order within a connection is kept. Memory stays bounded: the proxy reads from
a sender only as fast as the line takes the bytes, so a faster server is held
back by TCP, as a real line holds it back.

  latency_proxy.py --listen PORT --to PORT [--delay-ms 15] [--rate-mbit R]
Prints "listening on PORT" once it accepts connections.
"""
import argparse
import asyncio
import collections
import time

READ = 65536
WRITE = 4 * READ
# How far the line's backlog may run ahead of now before the read side stops
# reading: several of the event loop's timer ticks, so that the line never
# idles while the proxy sleeps, yet at 1000 Mbit/s it is only ~600 KB.
AHEAD = 0.005
# Bytes one direction of a connection holds at most when its receiver reads
# slower than they arrive (the line alone bounds what is in flight).
MOST_HELD = 16 * 2**20


class Line:
    """One direction of the player's line. The time it is busy until is the
    token bucket: a chunk starts when the line is free, never before it was
    read, so an idle line banks no burst."""

    def __init__(self, rate_mbit):
        self.bytes_per_second = rate_mbit * 1e6 / 8 if rate_mbit else None
        self.busy_until = 0.0

    def send(self, now, size):
        """When a chunk of size bytes, read at now, has left the line."""
        if self.bytes_per_second is None:
            return now
        self.busy_until = max(self.busy_until, now) + size / self.bytes_per_second
        return self.busy_until

    def backlog(self, now):
        """Seconds of bytes given to the line that it has not yet sent."""
        return self.busy_until - now if self.bytes_per_second else 0.0


class Pipe:
    """One direction of one connection: reads from reader, delivers to writer through line, delay later."""

    def __init__(self, reader, writer, delay, line):
        self.reader, self.writer, self.delay, self.line = reader, writer, delay, line
        self.held = collections.deque()  # (due, chunk), in order; chunk None: the end
        self.held_bytes = 0
        self.arrived, self.room = asyncio.Event(), asyncio.Event()
        self.broken = False

    async def deliver(self):
        try:
            while True:
                while not self.held:
                    self.arrived.clear()
                    await self.arrived.wait()
                due, chunk = self.held[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if chunk is None:
                    break
                # What is due goes out in one write (at a high rate a chunk falls due every half millisecond),
                # up to WRITE: a receiver slower than the line must not pull all that is held into one buffer.
                now, out, size = time.monotonic(), [], 0
                while self.held and self.held[0][1] is not None and self.held[0][0] <= now and size < WRITE:
                    out.append(self.held.popleft()[1])
                    size += len(out[-1])
                self.writer.writelines(out)
                await self.writer.drain()
                self.held_bytes -= size
                self.room.set()
            self.writer.write_eof()
        except (ConnectionError, OSError, RuntimeError):
            # The receiver is gone: what still comes is dropped, and the read side must not wait for room.
            self.broken = True
            self.held.clear()
            self.room.set()

    async def run(self):
        sender = asyncio.ensure_future(self.deliver())
        try:
            while True:
                while self.held_bytes >= MOST_HELD and not self.broken:
                    self.room.clear()
                    await self.room.wait()
                # Sleep to half the allowance, then read until it is used: one wake-up for many chunks.
                backlog = self.line.backlog(time.monotonic())
                if backlog > AHEAD:
                    await asyncio.sleep(backlog - AHEAD / 2)
                chunk = await self.reader.read(READ)
                if not chunk:
                    break
                if self.broken:
                    continue
                self.held.append((self.line.send(time.monotonic(), len(chunk)) + self.delay, chunk))
                self.held_bytes += len(chunk)
                self.arrived.set()
        except (ConnectionError, OSError):
            pass
        # The end travels the same distance as the bytes before it.
        self.held.append((time.monotonic() + self.delay, None))
        self.arrived.set()
        await sender


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", type=int, required=True)
    p.add_argument("--to", type=int, required=True)
    p.add_argument("--delay-ms", type=float, default=15.0)
    p.add_argument("--rate-mbit", type=float, default=None,
                   help="the line's rate each way, shared by all connections (default: unlimited)")
    args = p.parse_args()
    if args.rate_mbit is not None and args.rate_mbit <= 0:
        p.error("--rate-mbit takes a positive rate")
    delay = args.delay_ms / 1000.0
    up, down = Line(args.rate_mbit), Line(args.rate_mbit)

    async def accept(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.to)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(Pipe(client_reader, server_writer, delay, up).run(),
                             Pipe(server_reader, client_writer, delay, down).run())
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(accept, "127.0.0.1", args.listen)
    print("listening on %d" % args.listen, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
