#!/usr/bin/python3
"""A scripted HTTP proxy that serves the CONNECT method on 127.0.0.1, for the tests of the
authentication-server connection.

Usage: connect_proxy.py TARGET_PORT MODE [MODE...]

Prints "ready PORT" once it listens. For each connection it reads the request head up to its
empty line and prints "request JSON" with the head as a JSON string, then acts by a MODE: the
first connection by the first, the second by the second and so on, the last mode serving every
connection after it:

  tunnel             replies "HTTP/1.1 200 Connection established" and relays the connection to
                     127.0.0.1:TARGET_PORT, whatever host the request named
  bytewise           the same reply one byte at a time, 20 ms apart, then relays
  extra              the 200 reply followed by bytes that are not part of the tunnel, then relays
  status CODE REASON replies with that status line and closes
  close              closes without a reply
  silent             keeps the connection open and never replies
  garbage            replies with a head whose status line is not HTTP
  flood              sends header lines without end
"""

import asyncio
import json
import sys

TARGET = int(sys.argv[1])
MODES = [mode.split(" ", 2) for mode in sys.argv[2:]]
connections = 0


def say(text):
    print(text, flush=True)


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def tunnel(reader, writer):
    upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    await asyncio.gather(relay(reader, upstream_writer), relay(upstream_reader, writer))


async def handle(reader, writer):
    global connections
    MODE = MODES[min(connections, len(MODES) - 1)]
    connections += 1
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()
        return
    say(f"request {json.dumps(head.decode('latin-1'))}")
    ok = b"HTTP/1.1 200 Connection established\r\n\r\n"
    mode = MODE[0]
    if mode == "tunnel":
        writer.write(ok)
        await tunnel(reader, writer)
    elif mode == "bytewise":
        for i in range(len(ok)):
            writer.write(ok[i : i + 1])
            await writer.drain()
            await asyncio.sleep(0.02)
        await tunnel(reader, writer)
    elif mode == "extra":
        writer.write(ok + b"not part of the tunnel")
        await tunnel(reader, writer)
    elif mode == "status":
        writer.write(f"HTTP/1.1 {MODE[1]} {MODE[2]}\r\nProxy-Authenticate: Basic\r\n\r\n".encode())
        await writer.drain()
        writer.close()
    elif mode == "close":
        writer.close()
    elif mode == "silent":
        await reader.read()
        writer.close()
    elif mode == "garbage":
        writer.write(b"NONSENSE\r\n\r\n")
        await writer.drain()
        await reader.read()
        writer.close()
    elif mode == "flood":
        writer.write(b"HTTP/1.1 200 OK\r\n")
        try:
            while True:
                writer.write(b"X-Filler: " + b"x" * 1000 + b"\r\n")
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    say(f"ready {server.sockets[0].getsockname()[1]}")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
