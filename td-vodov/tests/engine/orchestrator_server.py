#!/usr/bin/python3
"""A scripted orchestrator for the orchestration client tests, built on python3-websockets.

Usage: orchestrator_server.py HOST PORT [CERT_FILE KEY_FILE]

Listens on HOST and PORT, with TLS when a certificate chain and key are given, and prints "ready"
once it listens. For every connection it prints "open PATH"; every text message that arrives is
printed as "recv TEXT"; when the connection has ended, "closed" is printed.

Commands on standard input, one a line, act on the newest connection:
  send TEXT     sends TEXT as one text message
  binary TEXT   sends the bytes of TEXT as one binary message
  close         closes the connection
  stall         stops reading from the connection (it stays open); "stalled" is printed
The server ends at the end of its input.
"""

import asyncio
import ssl
import sys

import websockets

current = None


def say(text):
    print(text, flush=True)


async def handler(ws, path=None):
    global current
    current = ws
    say(f"open {ws.path}")
    try:
        async for message in ws:
            if isinstance(message, str):
                say(f"recv {message}")
    except websockets.ConnectionClosed:
        pass
    finally:
        say("closed")


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        line = line.rstrip("\n")
        verb, _, rest = line.partition(" ")
        try:
            if verb == "send":
                await current.send(rest)
            elif verb == "binary":
                await current.send(rest.encode())
            elif verb == "close":
                await current.close()
            elif verb == "stall":
                current.transport.pause_reading()
                say("stalled")
        except Exception as error:  # reported, the script goes on
            say(f"error {error}")


async def main():
    host, port = sys.argv[1], int(sys.argv[2])
    context = None
    if len(sys.argv) >= 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(handler, host, port, ssl=context):
        say("ready")
        await commands()


asyncio.run(main())
