#!/usr/bin/python3
"""A WebSocket server for the WebSocket client tests, built on python3-websockets.

Usage: websocket_server.py [CERT_FILE KEY_FILE]

Listens on 127.0.0.1 (the port chosen by the system), with TLS when a certificate and key are
given, and prints "ready PORT" once it listens. The request path chooses what the server does:

  /echo                  sends every message back as it came, text as text, binary as binary
  /fragmented            answers every message with the text "abc" "def" "ghi" as one message in
                         fragments, with a ping "mid" after the first fragment; the rest follows
                         only once the client has answered the ping ("pong mid" is printed)
  /close/CODE            closes at once with status CODE
  /binary/SIZE           sends one binary message of SIZE bytes
  /fragments/SIZE/COUNT  sends one binary message as COUNT fragments of SIZE bytes each

Every ping that a client sends is printed as "ping HEX", with its payload in hexadecimal. When a
connection has ended, "closed CODE" is printed with the close status that the client sent (1006
when it sent none).
"""

import asyncio
import ssl
import sys

import websockets
from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol


def say(text):
    print(text, flush=True)


class Protocol(WebSocketServerProtocol):
    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PING:
            say(f"ping {frame.data.hex()}")
        return frame


def pattern(size):
    return bytes((i * 7) % 251 for i in range(size))


async def fragmented(ws):
    async for _ in ws:
        async def fragments():
            yield "abc"
            pong = await ws.ping(b"mid")
            await asyncio.wait_for(pong, 10)
            say("pong mid")
            yield "def"
            yield "ghi"

        await ws.send(fragments())


async def handler(ws):
    parts = ws.path.strip("/").split("/")
    try:
        if parts[0] == "echo":
            async for message in ws:
                await ws.send(message)
        elif parts[0] == "fragmented":
            await fragmented(ws)
        elif parts[0] == "close":
            await ws.close(int(parts[1]))
        elif parts[0] == "binary":
            await ws.send(pattern(int(parts[1])))
        elif parts[0] == "fragments":
            size, count = int(parts[1]), int(parts[2])
            await ws.send([pattern(size)] * count)
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    finally:
        say(f"closed {ws.close_code}")


async def main():
    context = None
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(
        handler,
        "127.0.0.1",
        0,
        ssl=context,
        create_protocol=Protocol,
        ping_interval=None,
        max_size=None,
        compression=None,
    ) as server:
        say(f"ready {server.sockets[0].getsockname()[1]}")
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
