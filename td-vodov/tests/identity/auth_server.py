#!/usr/bin/python3
"""A scripted stand-in for the authentication server of the mobile-app sign-on, built on
python3-websockets.

Usage: auth_server.py CERT_FILE KEY_FILE

Listens on 127.0.0.1 with TLS (the port chosen by the system) and prints "ready PORT". The test
drives it through standard input and reads what happened on standard output, one line each.

Output:
  open N PATH          connection N (1, 2, ...) has been upgraded for PATH
  recv N text JSON     connection N received a text message; JSON is the text as a JSON string
  recv N binary HEX    connection N received a binary message
  closed N CODE        connection N has ended (CODE 1006 when the client sent no close frame)

Input:
  send N JSON          sends the text that the JSON string holds as a text message
  binary N HEX         sends the bytes as a binary message
  close N              closes connection N with status 1000
  abort N              drops connection N without a closing handshake
"""

import asyncio
import json
import ssl
import sys
import threading

import websockets

connections = {}
counter = 0


def say(text):
    print(text, flush=True)


async def handler(ws):
    global counter
    counter += 1
    number = counter
    connections[number] = ws
    say(f"open {number} {ws.path}")
    try:
        async for message in ws:
            if isinstance(message, str):
                say(f"recv {number} text {json.dumps(message)}")
            else:
                say(f"recv {number} binary {message.hex()}")
    except websockets.ConnectionClosed:
        pass
    finally:
        say(f"closed {number} {ws.close_code}")


async def command(line):
    verb, number, *rest = line.split(" ", 2)
    ws = connections[int(number)]
    if verb == "send":
        await ws.send(json.loads(rest[0]))
    elif verb == "binary":
        await ws.send(bytes.fromhex(rest[0]))
    elif verb == "close":
        await ws.close(1000)
    elif verb == "abort":
        ws.transport.abort()


def read_commands(loop):
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            asyncio.run_coroutine_threadsafe(command(line), loop).result()
    loop.call_soon_threadsafe(loop.stop)


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(
        handler, "127.0.0.1", 0, ssl=context, ping_interval=None, max_size=None, compression=None
    ) as server:
        say(f"ready {server.sockets[0].getsockname()[1]}")
        loop = asyncio.get_running_loop()
        threading.Thread(target=read_commands, args=(loop,), daemon=True).start()
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except RuntimeError:
        pass
