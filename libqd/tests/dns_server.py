#!/usr/bin/python3
"""A scripted DNS server for the resolver tests, answering over UDP and TCP on one address.

Usage: dns_server.py ADDRESS PORT ZONE_FILE QUERY_LOG

The zone file holds records in zone-file syntax, one per line, and directives:
  ;silent NAME   queries for NAME get no answer at all
  ;delay NAME TYPE MS   queries for NAME of TYPE (A, TXT, ...) are answered MS milliseconds late
Names are matched without regard to case. A query is answered from the records of its name; a name
with a CNAME record is followed to its target (also across several CNAMEs) unless the CNAME itself
was asked for. A name that holds no record at all is answered with NXDOMAIN, a known name without
records of the asked type with an empty NOERROR answer. An answer too big for one UDP reply goes
over UDP as its header alone with the truncation flag set, as real servers do, so that the client
asks again over TCP.

The zone file is read again whenever it has been replaced or changed, so that a test can change
the answers while the server runs (TestDNSServer::setZone replaces the file in one rename).

Every query is appended to QUERY_LOG as "NAME TYPE" (the name in lower case, without the final
dot) before it is answered. Once the sockets are bound the server prints "ready PORT" on standard
output. It runs until it is killed.
"""

import os
import socket
import sys
import threading
import time

from dnslib import QTYPE, RCODE, RR, DNSRecord

# The most a UDP answer carries: the size that resolvers announce by default (EDNS).
MAX_UDP_ANSWER = 1232


def load_zone(path):
    records = {}
    silent = set()
    delays = {}
    with open(path, encoding="utf-8") as zone:
        text = zone.read()
    lines = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith(";silent "):
            silent.add(stripped.split()[1].lower().rstrip("."))
        elif stripped.startswith(";delay "):
            _, name, qtype, ms = stripped.split()
            delays[(name.lower().rstrip("."), qtype.upper())] = int(ms) / 1000.0
        elif stripped and not stripped.startswith(";"):
            lines.append(line)
    for rr in RR.fromZone("\n".join(lines)):
        name = str(rr.rname).lower().rstrip(".")
        records.setdefault(name, []).append(rr)
    return records, silent, delays


def zone_version(path):
    info = os.stat(path)
    return (info.st_ino, info.st_mtime_ns, info.st_size)


class Server:
    def __init__(self, zone_path, log_path):
        self.zone_path = zone_path
        self.version = zone_version(zone_path)
        self.records, self.silent, self.delays = load_zone(zone_path)
        self.log = open(log_path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def zone(self):
        """The records, silent names and delays of the current zone file."""
        with self.lock:
            try:
                version = zone_version(self.zone_path)
                if version != self.version:
                    self.records, self.silent, self.delays = load_zone(self.zone_path)
                    self.version = version
            except Exception as error:  # keep the last zone that could be read
                print(f"dns_server: {error}", file=sys.stderr)
            return self.records, self.silent, self.delays

    def answer(self, data):
        """The packed reply (None for no reply) and the seconds to wait before it is sent."""
        request = DNSRecord.parse(data)
        question = request.q
        name = str(question.qname).lower().rstrip(".")
        with self.lock:
            self.log.write(f"{name} {QTYPE[question.qtype]}\n")
            self.log.flush()
        records, silent, delays = self.zone()
        if name in silent:
            return None, 0
        delay = delays.get((name, QTYPE[question.qtype]), 0)
        reply = request.reply()
        if name not in records:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply.pack(), delay
        seen = set()
        while name not in seen:
            if name not in records:
                # An alias that leads nowhere: the chain so far, and no such name.
                reply.header.rcode = RCODE.NXDOMAIN
                break
            seen.add(name)
            rrs = records[name]
            matching = [rr for rr in rrs if rr.rtype == question.qtype]
            if matching:
                for rr in matching:
                    reply.add_answer(rr)
                break
            cnames = [rr for rr in rrs if rr.rtype == QTYPE.CNAME]
            if not cnames:
                break
            reply.add_answer(cnames[0])
            name = str(cnames[0].rdata.label).lower().rstrip(".")
        return reply.pack(), delay

    def serve_udp(self, sock):
        while True:
            data, peer = sock.recvfrom(4096)
            try:
                response, delay = self.answer(data)
            except Exception as error:  # a malformed query is dropped
                print(f"dns_server: {error}", file=sys.stderr)
                continue
            if response is None:
                continue
            if len(response) > MAX_UDP_ANSWER:
                truncated = DNSRecord.parse(response)
                truncated.rr = []
                truncated.auth = []
                truncated.ar = []
                truncated.header.tc = 1
                response = truncated.pack()
            if delay:
                threading.Timer(delay, sock.sendto, (response, peer)).start()
            else:
                sock.sendto(response, peer)

    def serve_tcp_client(self, conn):
        with conn:
            while True:
                head = self.read_exact(conn, 2)
                if head is None:
                    return
                body = self.read_exact(conn, int.from_bytes(head, "big"))
                if body is None:
                    return
                response, delay = self.answer(body)
                if delay:
                    time.sleep(delay)
                if response is not None:
                    conn.sendall(len(response).to_bytes(2, "big") + response)

    @staticmethod
    def read_exact(conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def serve_tcp(self, sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.serve_tcp_client, args=(conn,), daemon=True).start()


def main():
    address, port, zone_path, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = Server(zone_path, log_path)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.bind((address, port))
    port = udp.getsockname()[1]
    tcp = socket.socket(family, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, port))
    tcp.listen(16)
    threading.Thread(target=server.serve_tcp, args=(tcp,), daemon=True).start()
    print(f"ready {port}", flush=True)
    server.serve_udp(udp)


if __name__ == "__main__":
    main()
