#!/usr/bin/python3
"""The lab's impaired underlay: a forwarder between each node's link and the hub's bridge, which
delays, reorders, duplicates and corrupts frames on their way from a node into the bridge (root,
run in the hub's namespace). Loss is not its job: the lab drops frames in the bridge with nftables.

Usage: underlay.py NAME:NODE_SIDE:BRIDGE_SIDE ...
  NODE_SIDE is the hub's end of the node's link, BRIDGE_SIDE a port whose other end is in the
  bridge. Frames from NODE_SIDE go to BRIDGE_SIDE, impaired; frames back go untouched, so that a
  datagram from one node to another meets the impairment once.

Commands, one JSON object a line on standard input; each is answered with {"event": "done", "cmd"}:
  {"cmd": "impair", "reorder": P, "duplicate": P, "jitter_ms": MS, "reorder_ms": [LOW, HIGH]}
      every frame waits a random time up to jitter_ms without overtaking another; with probability
      reorder it waits LOW to HIGH ms instead and is overtaken; with probability duplicate a second
      copy follows it
  {"cmd": "clear"}  no more impairment (frames already waiting still go out)
  {"cmd": "corrupt", "link": NAME, "to": IPv4, "port": N, "count": N}
      flips one bit in the authentication tag of each of the next `count` encrypted tunnel frames
      (UDP to `to`, and to `port` when given, a frame counter after the sender's id) from that node,
      and clears their UDP checksum so that they reach the node; once all are
      corrupted, {"event": "corrupted", "link", "count", "times": [unix seconds]} follows
  {"cmd": "withhold", "link": NAME, "to": IPv4, "port": N}
      drops every encrypted tunnel frame from that node to `to` (and `port`, when given); the
      handshake's unencrypted messages pass. {"cmd": "withhold", "link": NAME} ends it.
  {"cmd": "stats"}  {"event": "stats", "links": {NAME: {"frames", "delayed", "reordered",
      "duplicated", "corrupted", "withheld"}}}
Prints {"event": "ready"} once it forwards. Ends at the end of its input.
"""

import collections
import heapq
import json
import os
import random
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_IGNORE_OUTGOING = 23
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
MAX_FRAME = 65536
BATCH = 256
SOCKET_BUFFER = 8 << 20
TUNNEL_HEADER = 16
TAG_SIZE = 16
FIRST_COUNTER = 16


def packet_socket(interface):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    # Its own sends are not read back as frames to forward.
    sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, SOCKET_BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SOCKET_BUFFER)
    sock.bind((interface, 0))
    sock.setblocking(False)
    return sock


def tunnel_frame_to(frame, address, port):
    """The offset of the UDP payload when `frame` is an IPv4 datagram to address:port that carries
    an encrypted tunnel frame, else None."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    header_length = (frame[14] & 0x0F) * 4
    if frame[30:34] != address:
        return None
    udp = 14 + header_length
    if port is not None and struct.unpack_from("!H", frame, udp + 2)[0] != port:
        return None
    payload = udp + 8
    if len(frame) - payload < TUNNEL_HEADER + TAG_SIZE:
        return None
    # The tunnel's header: the sender's node id, then the word (little-endian), a frame counter for
    # an encrypted frame and 0 to 15 for the handshake's messages.
    if struct.unpack_from("<Q", frame, payload + 8)[0] < FIRST_COUNTER:
        return None
    return payload


class Link:
    def __init__(self, name, node_side, bridge_side):
        self.name = name
        self.node = packet_socket(node_side)
        self.bridge = packet_socket(bridge_side)
        self.fifo = collections.deque()  # (due, frame): jittered frames, in order
        self.last_due = 0.0
        self.corrupt = None  # (address, port, left, times)
        self.withhold = None  # (address, port)
        self.stats = {"frames": 0, "delayed": 0, "reordered": 0, "duplicated": 0, "corrupted": 0, "withheld": 0}


class Underlay:
    def __init__(self, specs):
        self.links = {}
        self.poll = select.epoll()
        self.readers = {}
        for spec in specs:
            name, node_side, bridge_side = spec.split(":")
            link = Link(name, node_side, bridge_side)
            self.links[name] = link
            self.readers[link.node.fileno()] = (link, True)
            self.readers[link.bridge.fileno()] = (link, False)
            self.poll.register(link.node.fileno(), select.EPOLLIN)
            self.poll.register(link.bridge.fileno(), select.EPOLLIN)
        self.poll.register(sys.stdin.fileno(), select.EPOLLIN)
        self.input = b""
        self.impairment = None
        self.overtaken = []  # heap of (due, sequence, link name, frame)
        self.sequence = 0
        self.random = random.Random()

    @staticmethod
    def say(**event):
        sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
        sys.stdout.flush()

    @staticmethod
    def send(sock, frame):
        try:
            sock.send(frame)
        except (BlockingIOError, OSError):
            pass  # a full queue or a link going away drops the frame, as a wire would

    # ---- frames ----

    def from_node(self, link, frame, now):
        link.stats["frames"] += 1
        if link.withhold is not None and tunnel_frame_to(frame, *link.withhold) is not None:
            link.stats["withheld"] += 1
            return
        if link.corrupt is not None:
            frame = self.maybe_corrupt(link, frame)
        impairment = self.impairment
        if impairment is None:
            if link.fifo:
                link.fifo.append((now, frame))
            else:
                self.send(link.bridge, frame)
            return
        if self.random.random() < impairment["reorder"]:
            low, high = impairment["reorder_ms"]
            self.hold(link, now + self.random.uniform(low, high) / 1000.0, frame)
            link.stats["reordered"] += 1
        else:
            due = max(now + self.random.uniform(0.0, impairment["jitter_ms"]) / 1000.0, link.last_due)
            link.last_due = due
            link.fifo.append((due, frame))
            link.stats["delayed"] += 1
        if self.random.random() < impairment["duplicate"]:
            self.hold(link, now + self.random.uniform(0.0, impairment["jitter_ms"]) / 1000.0, frame)
            link.stats["duplicated"] += 1

    def hold(self, link, due, frame):
        self.sequence += 1
        heapq.heappush(self.overtaken, (due, self.sequence, link.name, frame))

    def maybe_corrupt(self, link, frame):
        address, port, left, times = link.corrupt
        payload = tunnel_frame_to(frame, address, port)
        if payload is None:
            return frame
        changed = bytearray(frame)
        changed[-1] ^= 0x01  # the last byte of the tag
        # No UDP checksum (allowed over IPv4): the frame must reach the node, not die in the kernel.
        changed[payload - 2:payload] = b"\x00\x00"
        link.stats["corrupted"] += 1
        times.append(time.time())
        left -= 1
        if left == 0:
            link.corrupt = None
            self.say(event="corrupted", link=link.name, count=len(times), times=times)
        else:
            link.corrupt = (address, port, left, times)
        return bytes(changed)

    def release(self, now):
        """Sends what is due; the seconds until the next frame is, or None."""
        next_due = None
        for link in self.links.values():
            while link.fifo and link.fifo[0][0] <= now:
                self.send(link.bridge, link.fifo.popleft()[1])
            if link.fifo:
                next_due = link.fifo[0][0] if next_due is None else min(next_due, link.fifo[0][0])
        while self.overtaken and self.overtaken[0][0] <= now:
            _, _, name, frame = heapq.heappop(self.overtaken)
            self.send(self.links[name].bridge, frame)
        if self.overtaken:
            next_due = self.overtaken[0][0] if next_due is None else min(next_due, self.overtaken[0][0])
        return None if next_due is None else max(0.0, next_due - now)

    # ---- commands ----

    def command(self, line):
        try:
            command = json.loads(line)
            name = command["cmd"]
            if name == "impair":
                low, high = command.get("reorder_ms", [3.0, 10.0])
                self.impairment = {"reorder": float(command.get("reorder", 0.0)),
                                   "duplicate": float(command.get("duplicate", 0.0)),
                                   "jitter_ms": float(command.get("jitter_ms", 0.0)),
                                   "reorder_ms": (float(low), float(high))}
            elif name == "clear":
                self.impairment = None
            elif name == "corrupt":
                link = self.links[command["link"]]
                count = int(command["count"])
                if count < 1:
                    raise ValueError("count must be 1 or more")
                port = command.get("port")
                link.corrupt = (socket.inet_aton(command["to"]), None if port is None else int(port), count, [])
            elif name == "withhold":
                link = self.links[command["link"]]
                if "to" in command:
                    port = command.get("port")
                    link.withhold = (socket.inet_aton(command["to"]), None if port is None else int(port))
                else:
                    link.withhold = None
            elif name == "stats":
                self.say(event="stats", links={name: link.stats for name, link in self.links.items()})
            else:
                raise ValueError(f"unknown command {name!r}")
            self.say(event="done", cmd=name)
        except (ValueError, KeyError, TypeError, OSError) as error:
            self.say(event="error", message=str(error))

    def read_input(self):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            return False
        self.input += data
        while b"\n" in self.input:
            line, self.input = self.input.split(b"\n", 1)
            if line.strip():
                self.command(line)
        return True

    def run(self):
        self.say(event="ready")
        timeout = None
        while True:
            events = self.poll.poll(-1 if timeout is None else timeout)
            for fd, _ in events:
                if fd == sys.stdin.fileno():
                    if not self.read_input():
                        return
                    continue
                link, from_node = self.readers[fd]
                source = link.node if from_node else link.bridge
                now = time.monotonic()
                for _ in range(BATCH):
                    try:
                        frame = source.recv(MAX_FRAME)
                    except (BlockingIOError, InterruptedError):
                        break
                    if from_node:
                        self.from_node(link, frame, now)
                    else:
                        self.send(link.node, frame)
            timeout = self.release(time.monotonic())


def main():
    Underlay(sys.argv[1:]).run()


if __name__ == "__main__":
    main()
