#!/usr/bin/python3
"""A content server that speaks HTTP/2 over TLS (ALPN "h2") and misbehaves on
request, the ways HTTP/2 servers and CDNs do: GOAWAY after so many requests on
a connection, streams refused, a connection cut with many streams in flight, a
move to HTTP/1.1 alone, one path that stalls, streams held unanswered, a
burst of stream faults on the game files that a busy CDN sends under load.

It serves GET of the files under ROOT (200 with Content-Length, 404 for
anything else; no ranges, no validators), binds a free port on 127.0.0.1 and
prints "listening on PORT" once ready. What it saw goes to the stats file, one
"name value" line each, replaced whole after every change: that is how a test
waits for an event.

  h2_server.py ROOT --cert PEM --key PEM --stats FILE [fault options]
"""
import argparse
import asyncio
import os
import signal
import socket
import ssl
import struct
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import GoAwayFrame


class Stats:
    NAMES = (
        "connections", "h2_connections", "http1_connections", "requests", "http1_requests",
        "streams_opened", "streams_answered", "in_flight", "most_in_flight", "held", "client_resets",
        "ended_with_connection", "refused", "goaways", "cuts", "cut_in_flight",
        "stalls", "not_found", "burst",
    )

    def __init__(self, path):
        self.path = path
        self.values = dict.fromkeys(self.NAMES, 0)
        self.write()

    def add(self, name, count=1):
        self.values[name] += count
        if name == "in_flight":
            self.values["most_in_flight"] = max(self.values["most_in_flight"], self.values["in_flight"])

    def write(self):
        # Replaced whole: a reader never sees half a file.
        temporary = self.path + ".new"
        with open(temporary, "w") as f:
            f.write("".join("%s %d\n" % item for item in self.values.items()))
        os.replace(temporary, self.path)


class Server:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.stats = Stats(args.stats)
        self.downgraded = False
        self.live = set()  # the HTTP/2 connections open
        self.released = False  # the hold has ended
        self.held = []  # (connection, stream id)
        self.stalled_paths = 0
        self.burst_left = args.burst_count

    def bursting(self, path):
        """Whether this request is met with the burst's fault: game files only,
        so that the documents before them arrive."""
        if not self.args.burst or self.burst_left <= 0 or not path.split("?", 1)[0].endswith(".kzp"):
            return False
        self.burst_left -= 1
        self.stats.add("burst")
        return True

    def body_of(self, path):
        """The file a request path names; None when there is none."""
        path = path.split("?", 1)[0]
        local = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not local.startswith(self.root + os.sep) or not os.path.isfile(local):
            return None
        with open(local, "rb") as f:
            return f.read()

    def holding(self):
        return self.args.hold_after is not None and not self.released and \
            self.stats.values["requests"] > self.args.hold_after

    def stalls(self, path):
        if path != self.args.stall:
            return False
        self.stalled_paths += 1
        return self.args.stall_times == 0 or self.stalled_paths <= self.args.stall_times

    def after_events(self, connection):
        """Acts on how many streams are in flight now: releases or cuts the held ones."""
        in_flight = self.stats.values["in_flight"]
        if self.args.reset_at and not self.released and in_flight >= self.args.reset_at:
            self.stats.add("cuts")
            self.stats.values["cut_in_flight"] = in_flight
            connection.cut()
            self.release()
        elif self.args.release_at and not self.released and in_flight >= self.args.release_at:
            self.release()

    def release(self):
        self.released = True
        held, self.held = self.held, []
        for owner, stream_id in held:
            owner.release(stream_id)


class H2Connection:
    def __init__(self, server, reader, writer):
        self.server, self.reader, self.writer = server, reader, writer
        self.stats = server.stats
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.open = set()  # streams in flight
        self.paths = {}  # of the streams in flight
        self.unsent = {}  # stream id -> the body bytes still to send
        self.requests = 0
        self.first = server.stats.values["h2_connections"] == 1
        self.last_stream = None  # named by our GOAWAY
        self.newest = 0  # the highest stream the client opened
        self.ended = False

    async def run(self):
        self.h2.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 128})
        self.h2.initiate_connection()
        self.flush()
        self.server.live.add(self)
        try:
            while not self.ended:
                data = await self.reader.read(65536)
                if not data:
                    break
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    break
                for event in events:
                    self.handle(event)
                self.server.after_events(self)
                self.flush()
                if self.last_stream is not None and not any(s <= self.last_stream for s in self.open):
                    break  # every stream the GOAWAY kept is answered
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            self.server.live.discard(self)
            self.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.request(event.stream_id, dict(event.headers))
        elif isinstance(event, h2.events.StreamReset):
            if event.remote_reset and event.stream_id in self.open:
                self.stats.add("client_resets")
                self.end(event.stream_id)
                if (self.server.args.release_at or self.server.args.reset_at) and \
                        (self, event.stream_id) in self.server.held:
                    self.server.release()  # the client gave up waiting: holding on proves nothing more
        elif isinstance(event, h2.events.WindowUpdated):
            for stream_id in ([event.stream_id] if event.stream_id else list(self.unsent)):
                self.pump(stream_id)
        elif isinstance(event, h2.events.RemoteSettingsChanged):
            for stream_id in list(self.unsent):
                self.pump(stream_id)
        elif isinstance(event, h2.events.DataReceived):
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)

    def request(self, stream_id, headers):
        if self.last_stream is not None and stream_id > self.last_stream:
            return  # the client was told to take it elsewhere
        server, args = self.server, self.server.args
        self.newest = max(self.newest, stream_id)
        self.requests += 1
        self.stats.add("requests")
        self.stats.add("streams_opened")
        if args.refuse_every and self.stats.values["streams_opened"] % args.refuse_every == 0:
            self.stats.add("refused")
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        if server.bursting(headers.get(":path", "/")):
            if args.burst == "goaway":
                # Every stream of the connection refused, this one too.
                self.goaway(0)
            else:
                code = h2.errors.ErrorCodes.REFUSED_STREAM if args.burst == "refuse" else \
                    h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
                self.h2.reset_stream(stream_id, code)
            return
        self.open.add(stream_id)
        self.paths[stream_id] = headers.get(":path", "/")
        self.stats.add("in_flight")
        goaway_after = args.goaway_first if self.first and args.goaway_first else args.goaway_after
        if args.downgrade_after and not server.downgraded and self.stats.values["requests"] >= args.downgrade_after:
            server.downgraded = True
            goaway_after = self.requests
            # As a server whose configuration changed: every connection is
            # told, not only this one (a busy client may have opened several).
            for other in list(server.live):
                if other is not self and other.last_stream is None:
                    other.goaway(other.newest)
        if goaway_after and self.requests >= goaway_after and self.last_stream is None:
            self.goaway(stream_id)
        if server.holding():
            self.stats.add("held")
            server.held.append((self, stream_id))
            return
        self.answer(stream_id)

    def goaway(self, last_stream):
        # Written past the library, which would refuse to send anything after
        # it: the streams it keeps are still answered, as nginx does.
        self.flush()
        frame = GoAwayFrame(0)
        frame.last_stream_id = last_stream
        frame.error_code = 0
        self.writer.write(frame.serialize())
        self.last_stream = last_stream
        self.stats.add("goaways")

    def release(self, stream_id):
        if stream_id in self.open and not self.ended:
            self.answer(stream_id)
            self.flush()

    def answer(self, stream_id):
        path = self.paths[stream_id]
        body = self.server.body_of(path)
        if body is None:
            self.stats.add("not_found")
            body = b"not found\n"
            status = "404"
        else:
            status = "200"
        self.h2.send_headers(stream_id, [(":status", status), ("content-length", str(len(body))),
                                         ("content-type", "application/octet-stream")])
        if status == "200" and self.server.stalls(path):
            # Then nothing: the stream stays open until the client gives up
            # on it.
            self.stats.add("stalls")
            if self.server.args.stall_sends == "half":
                self.h2.send_data(stream_id, body[:len(body) // 2])
            return
        self.unsent[stream_id] = memoryview(body)
        self.pump(stream_id)

    def pump(self, stream_id):
        """Sends as much of a body as the flow-control windows allow."""
        if stream_id not in self.unsent or stream_id not in self.open:
            return
        rest = self.unsent[stream_id]
        while True:
            room = min(self.h2.local_flow_control_window(stream_id), self.h2.max_outbound_frame_size)
            if rest and room <= 0:
                self.unsent[stream_id] = rest
                return
            piece, rest = rest[:room], rest[room:]
            self.h2.send_data(stream_id, piece.tobytes(), end_stream=not rest)
            if not rest:
                break
        del self.unsent[stream_id]
        self.stats.add("streams_answered")
        self.end(stream_id)

    def end(self, stream_id):
        self.open.discard(stream_id)
        self.paths.pop(stream_id, None)
        self.unsent.pop(stream_id, None)
        self.stats.add("in_flight", -1)

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.ended:
            self.writer.write(data)
        self.stats.write()

    def cut(self):
        """Closes the TCP connection at once, with a reset and no GOAWAY."""
        self.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()
        self.close()

    def close(self):
        if self.ended:
            return
        self.ended = True
        if self.open:
            self.stats.add("ended_with_connection", len(self.open))
            self.stats.add("in_flight", -len(self.open))
            self.open.clear()
        self.writer.close()
        self.stats.write()


async def serve_http1(server, reader, writer):
    """Keep-alive GET, one request after another."""
    while True:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError):
            break
        parts = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        server.stats.add("requests")
        server.stats.add("http1_requests")
        body = server.body_of(parts[1]) if len(parts) == 3 else None
        status = "200 OK" if body is not None else "404 Not Found"
        if body is None:
            server.stats.add("not_found")
            body = b"not found\n"
        writer.write(("HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                      % (status, len(body))).encode() + body)
        server.stats.write()
        try:
            await writer.drain()
        except ConnectionError:
            break
    writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--stats", required=True)
    p.add_argument("--port", type=int, default=0, help="to listen on (0: a free one, said on the first line)")
    p.add_argument("--goaway-after", type=int, default=0, help="GOAWAY after so many requests on a connection")
    p.add_argument("--goaway-first", type=int, default=0, help="...and after so many on the first connection")
    p.add_argument("--refuse-every", type=int, default=0, help="REFUSED_STREAM for every Nth stream")
    p.add_argument("--hold-after", type=int, default=None, help="answer nothing after so many requests...")
    p.add_argument("--release-at", type=int, default=0,
                   help="...until so many streams are in flight at once, or the client gives up on one")
    p.add_argument("--reset-at", type=int, default=0, help="...when so many are, cut the connection instead")
    p.add_argument("--downgrade-after", type=int, default=0, help="GOAWAY, then HTTP/1.1 alone, after so many requests")
    p.add_argument("--stall", help="a path whose replies stop half-way")
    p.add_argument("--stall-times", type=int, default=0, help="stall its first so many replies (0: every one)")
    p.add_argument("--stall-sends", choices=("half", "headers"), default="half",
                   help="what a stalled reply sends: its headers and half the body, or its headers alone")
    p.add_argument("--burst", choices=("goaway", "calm", "refuse"),
                   help="meet the first game file requests with GOAWAY(last stream 0) on their connection, "
                        "RST_STREAM ENHANCE_YOUR_CALM or REFUSED_STREAM...")
    p.add_argument("--burst-count", type=int, default=0, help="...so many of them")
    args = p.parse_args()
    server = Server(args)

    def context(protocols):
        made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        made.load_cert_chain(args.cert, args.key)
        made.set_alpn_protocols(protocols)
        # No session tickets: the client's libcurl takes an idle connection
        # whose only unread bytes are a late ticket for dead and opens
        # another, so the connections counted would hang on when it came.
        made.num_tickets = 0
        return made

    http1_only = context(["http/1.1"])
    offered = context(["h2", "http/1.1"])
    # Chosen per handshake: once downgraded, new connections are offered
    # HTTP/1.1 alone.
    offered.sni_callback = lambda tls, name, ctx: setattr(tls, "context", http1_only) if server.downgraded else None

    async def connected(reader, writer):
        server.stats.add("connections")
        tls = writer.get_extra_info("ssl_object")
        if tls.selected_alpn_protocol() == "h2":
            server.stats.add("h2_connections")
            await H2Connection(server, reader, writer).run()
        else:
            server.stats.add("http1_connections")
            await serve_http1(server, reader, writer)

    listener = await asyncio.start_server(connected, "127.0.0.1", args.port, ssl=offered)
    print("listening on %d" % listener.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    await stop.wait()
    listener.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
