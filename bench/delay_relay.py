#!/usr/bin/env python3
"""A TCP relay that holds every chunk for a fixed delay in each direction, in order: a vault
across a network, where this kernel has no netem. A connection through it also waits one
round trip before its first byte goes on, as the TCP handshake across the delay would.
  delay_relay.py --listen PORT --to PORT --delay-ms 25 [--seconds LIMIT]
Loopback only. Prints "ready" on stdout once it listens; ends on SIGTERM or after LIMIT s."""
import argparse
import asyncio
import collections
import signal
import sys

HOST = "127.0.0.1"


class Direction:
    """One way of one connection: chunks leave `delay` after they arrived (and not before the
    connection's handshake round trip), in arrival order, by one timer at a time."""

    def __init__(self, loop, delay, not_before, on_end):
        self.loop = loop
        self.on_end = on_end
        self.delay = delay
        self.not_before = not_before
        self.queue = collections.deque()  # (due, bytes or None for end of stream)
        self.target = None  # the transport written to, once connected
        self.timer = None
        self.closed = False

    def push(self, data):
        due = max(self.loop.time(), self.not_before) + self.delay
        self.queue.append((due, data))
        self.schedule()

    def connect(self, transport):
        self.target = transport
        self.schedule()

    def schedule(self):
        if self.timer is None and self.queue and self.target is not None and not self.closed:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now and not self.closed:
            _, data = self.queue.popleft()
            if data is None:
                self.closed = True
                if self.target.can_write_eof():
                    self.target.write_eof()
                else:
                    self.target.close()
                self.on_end()
            else:
                self.target.write(data)
        self.schedule()

    def abort(self):
        self.closed = True
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None


class Pair:
    """A caller's connection and its upstream one; closed when both ways have ended."""

    def __init__(self, loop, delay):
        not_before = loop.time() + 2 * delay
        self.up = Direction(loop, delay, not_before, self.ended_one_way)  # caller -> vault
        self.down = Direction(loop, delay, not_before, self.ended_one_way)  # vault -> caller
        self.transports = []
        self.ended = 0

    def ended_one_way(self):
        self.ended += 1
        if self.ended >= 2:
            self.close()

    def close(self):
        self.up.abort()
        self.down.abort()
        for transport in self.transports:
            transport.close()


class Side(asyncio.Protocol):
    def __init__(self, pair, inbound):
        self.pair = pair
        self.inbound = inbound  # the direction this side's data goes into

    def connection_made(self, transport):
        self.pair.transports.append(transport)

    def data_received(self, data):
        self.inbound.push(data)

    def eof_received(self):
        self.inbound.push(None)
        return True  # keep the other way open until it ends too

    def connection_lost(self, exc):
        if exc is not None:
            self.pair.close()


async def serve(listen_port, upstream_port, delay, seconds):
    loop = asyncio.get_running_loop()
    attaching = set()  # the loop keeps only weak references to tasks

    async def attach(pair, transport):
        try:
            upstream, _ = await loop.create_connection(lambda: Side(pair, pair.down), HOST, upstream_port)
        except OSError:
            pair.close()
            return
        pair.up.connect(upstream)
        pair.down.connect(transport)

    class Caller(Side):
        def connection_made(self, transport):
            super().connection_made(transport)
            task = loop.create_task(attach(self.pair, transport))
            attaching.add(task)
            task.add_done_callback(attaching.discard)

    def caller():
        pair = Pair(loop, delay)
        return Caller(pair, pair.up)

    # asyncio sets TCP_NODELAY on every TCP transport, so chunks are not held back twice.
    server = await loop.create_server(caller, HOST, listen_port, backlog=1024)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    print("ready", flush=True)
    try:
        await asyncio.wait_for(stop.wait(), timeout=seconds)
    except asyncio.TimeoutError:
        pass
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=25.0)
    parser.add_argument("--seconds", type=float, default=3600.0)
    args = parser.parse_args()
    asyncio.run(serve(args.listen, args.to, args.delay_ms / 1000.0, args.seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
