#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that makes a service seem far away.

Each chunk is handed on DELAY_MS after it arrived, in each direction, so a
request and its answer take twice that (the round trip) on top of the
service's own time; chunks in flight do not wait for each other, so a long
answer is not slowed down more than a real link of that delay would. A new
connection's first bytes wait one round trip more: loopback completes the
TCP handshake at once, a distant service would not. For benchmarks where
the kernel has no netem (tc qdisc ... netem delay).

    bench/delay_relay.py TARGET_PORT DELAY_MS

Prints "listening on 127.0.0.1:PORT" once it accepts, and on SIGTERM (or
SIGINT) "connections N", the number it accepted, before it exits.
"""
import asyncio
import signal
import sys


async def pipe(reader, writer, delay, first_extra):
    # Reading and writing are apart, so that a chunk read now is not held
    # up behind one that is still waiting out its delay.
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def read():
        extra = first_extra
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay + extra, data))
            extra = 0
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            await asyncio.sleep(max(0.0, due - loop.time()))
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(read(), write())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    target, delay = int(sys.argv[1]), int(sys.argv[2]) / 1000
    accepted = 0

    async def relay(client_reader, client_writer):
        nonlocal accepted
        accepted += 1
        try:
            service_reader, service_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pipe(client_reader, service_writer, delay, 2 * delay),
            pipe(service_reader, client_writer, delay, 0),
        )

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(s, stop.set)
    await stop.wait()
    server.close()
    print(f"connections {accepted}", flush=True)


asyncio.run(main())
