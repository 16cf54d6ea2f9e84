#!/usr/bin/python3
"""Checked TCP streams through the tunnel, and segments that the lab slips into one (root; run inside
a node's namespace). The stream's bytes are a known pattern: byte i is byte i mod 1 MiB of a block
drawn from a seeded generator, so that either end, and the injector, knows every byte.

  streams.py receive ADDRESS PORT SEED
      listens, takes one connection and reads it to its end; prints {"event": "listening"} first
      and at the end {"bytes", "sha256", "first_mismatch"} (the offset of the first byte that is
      not the pattern's, or null)
  streams.py send ADDRESS PORT BYTES SEED [PAUSE_AT]
      sends BYTES bytes of the pattern and waits for the receiver to close; prints {"bytes",
      "sha256", "seconds"}. With PAUSE_AT, it stops after that many bytes once all are
      acknowledged, prints {"event": "paused", "seq", "ack", "source", "port"} (the next sequence
      number it will send and the one it acknowledges) and goes on at a line on its input.
  streams.py inject SOURCE PORT DESTINATION DESTINATION_PORT SEQ ACK OFFSET SEED COUNT MARKER
      sends COUNT back-to-back segments of the stream from OFFSET on (sequence number SEQ) through
      a raw socket; in the first, 16 bytes are replaced by MARKER (32 hex digits) after its
      checksum was computed over the pattern's bytes, as a segment damaged on its way to the
      sender's tunnel would be
  streams.py tap INTERFACE MARKER SECONDS
      watches the packets that the node writes into its tunnel interface; prints {"event":
      "listening"}, then {"seen": true} as soon as one holds MARKER, or {"seen": false}
"""

import hashlib
import json
import random
import socket
import struct
import sys
import time

BLOCK = 1 << 20
CHUNK = 1 << 16
SEGMENT = 1200  # stays under the tunnel's MSS of 1240
IDLE_TIMEOUT = 60
TCP_REPAIR = 19
TCP_REPAIR_QUEUE = 20
TCP_QUEUE_SEQ = 21
TCP_RECV_QUEUE = 1
TCP_SEND_QUEUE = 2
SIOCOUTQ = 0x5411
ETH_P_ALL = 0x0003


def say(**event):
    print(json.dumps(event, sort_keys=True), flush=True)


def pattern_block(seed):
    return random.Random(seed).randbytes(BLOCK)


def pattern(block, offset, length):
    """Bytes offset to offset + length of the stream."""
    out = bytearray()
    while length > 0:
        start = offset % BLOCK
        take = min(length, BLOCK - start)
        out += block[start:start + take]
        offset += take
        length -= take
    return bytes(out)


def receive(address, port, seed):
    block = pattern_block(int(seed))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, int(port)))
    listener.listen(1)
    listener.settimeout(IDLE_TIMEOUT * 3)
    say(event="listening")
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        say(error="no connection")
        return 1
    connection.settimeout(IDLE_TIMEOUT)
    digest = hashlib.sha256()
    total = 0
    first_mismatch = None
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    try:
        while True:
            n = connection.recv_into(buffer)
            if n == 0:
                break
            digest.update(view[:n])
            if first_mismatch is None:
                expected = pattern(block, total, n)
                if view[:n] != expected:
                    first_mismatch = total + next(i for i in range(n) if buffer[i] != expected[i])
            total += n
    except socket.timeout:
        say(error="stalled", bytes=total)
        return 1
    connection.close()
    say(bytes=total, sha256=digest.hexdigest(), first_mismatch=first_mismatch)
    return 0


def connect(address, port, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((address, int(port)), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def wait_acknowledged(sock, timeout=30):
    import fcntl
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        left = struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]
        if left == 0:
            return True
        time.sleep(0.05)
    return False


def sequence_numbers(sock):
    """The next sequence number to send and the next one expected, read in repair mode."""
    sock.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE)
        seq = sock.getsockopt(socket.IPPROTO_TCP, TCP_QUEUE_SEQ)
        sock.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE)
        ack = sock.getsockopt(socket.IPPROTO_TCP, TCP_QUEUE_SEQ)
    finally:
        sock.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 0)
    return seq & 0xFFFFFFFF, ack & 0xFFFFFFFF


def send(address, port, size, seed, pause_at=None):
    block = pattern_block(int(seed))
    size = int(size)
    pause_at = None if pause_at is None else int(pause_at)
    try:
        sock = connect(address, port)
    except OSError as error:
        say(error=f"no connection: {error}", bytes=0)
        return 1
    sock.settimeout(IDLE_TIMEOUT)
    started = time.monotonic()
    digest = hashlib.sha256()
    sent = 0
    try:
        while sent < size:
            stop = size if pause_at is None or sent >= pause_at else pause_at
            length = min(CHUNK, stop - sent)
            data = pattern(block, sent, length)
            sock.sendall(data)
            digest.update(data)
            sent += length
            if sent == pause_at:
                if not wait_acknowledged(sock):
                    say(error="not acknowledged", bytes=sent)
                    return 1
                seq, ack = sequence_numbers(sock)
                source, source_port = sock.getsockname()
                say(event="paused", seq=seq, ack=ack, source=source, port=source_port)
                sys.stdin.readline()
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(CHUNK):
            pass
    except (socket.timeout, OSError) as error:
        say(error=f"stream failed: {error}", bytes=sent)
        return 1
    say(bytes=sent, sha256=digest.hexdigest(), seconds=time.monotonic() - started)
    return 0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def segment(source, source_port, destination, destination_port, seq, ack, payload, ip_id, damage=None):
    src, dst = socket.inet_aton(source), socket.inet_aton(destination)
    # ACK alone, as the segments inside a burst carry it: PSH would end a run of joined segments.
    tcp = struct.pack("!HHIIBBHHH", source_port, destination_port, seq & 0xFFFFFFFF, ack, 5 << 4, 0x10, 1024, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp + payload)) + tcp[18:]
    if damage is not None:
        at, replacement = damage
        payload = payload[:at] + replacement + payload[at + len(replacement):]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), ip_id, 0x4000, 64,
                         socket.IPPROTO_TCP, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + tcp + payload


def inject(source, source_port, destination, destination_port, seq, ack, offset, seed, count, marker):
    block = pattern_block(int(seed))
    seq, ack, offset, count = int(seq), int(ack), int(offset), int(count)
    marker = bytes.fromhex(marker)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    ip_id = random.randrange(1, 0xF000)
    packets = []
    for i in range(count):
        payload = pattern(block, offset + i * SEGMENT, SEGMENT)
        damage = (100, marker) if i == 0 else None
        packets.append(segment(source, int(source_port), destination, int(destination_port), seq + i * SEGMENT, ack,
                               payload, ip_id + i, damage))
    for packet in packets:
        raw.sendto(packet, (destination, 0))
    say(event="injected", count=count)
    return 0


def tap(interface, marker, seconds):
    marker = bytes.fromhex(marker)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((interface, 0))
    sock.settimeout(0.2)
    say(event="listening")
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        try:
            packet = sock.recv(1 << 17)
        except socket.timeout:
            continue
        if marker in packet:
            say(seen=True)
            return 0
    say(seen=False)
    return 0


COMMANDS = {"receive": receive, "send": send, "inject": inject, "tap": tap}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        return 2
    return COMMANDS[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
