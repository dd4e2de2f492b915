#!/usr/bin/env python3
"""A TCP proxy that adds network latency on 127.0.0.1, for kernels without netem.

    delay_proxy.py UPSTREAM_PORT [--delay SECONDS] [--count-file FILE]

Listens on a free port of 127.0.0.1 and prints it as the first line of its output. Every chunk
of data is delivered to the other side DELAY seconds after it arrived (25 ms by default, so a
round trip costs 50 ms), in order and without limiting the throughput. A new connection is
first held for one round trip, the cost of TCP's handshake at that latency. FILE holds the
number of connections accepted so far. Stops on SIGTERM.
"""

import argparse
import asyncio
import signal
import socket


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk `delay` seconds after it arrived, then the end."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    finally:
        sender.cancel()


accepted = 0


async def relay(client_reader, client_writer, args):
    global accepted
    accepted += 1
    if args.count_file:
        with open(args.count_file, "w") as f:
            f.write(f"{accepted}\n")
    upstream_port, delay = args.upstream_port, args.delay
    upstream_writer = None
    try:
        # The client already counts as connected; its first bytes wait for the handshake's
        # round trip instead.
        await asyncio.sleep(2 * delay)
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        for w in (client_writer, upstream_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pump(client_reader, upstream_writer, delay),
                             pump(upstream_reader, client_writer, delay))
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        for w in (client_writer, upstream_writer):
            if w is not None:
                w.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("upstream_port", type=int)
    parser.add_argument("--delay", type=float, default=0.025)
    parser.add_argument("--count-file")
    args = parser.parse_args()

    server = await asyncio.start_server(
        lambda r, w: relay(r, w, args), "127.0.0.1", 0, backlog=512)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
