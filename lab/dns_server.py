#!/usr/bin/python3
"""The lab's DNS server (python3-dnslib): answers TXT and A questions from a zone file.

Usage: dns_server.py ADDRESS PORT ZONE_FILE

ZONE_FILE holds a JSON object {name: {"TXT": [[text, ...], ...], "A": [address, ...]}}, read once
at the start. Names not in the zone get NXDOMAIN. Prints "ready" once it listens; ends at the end of its standard input.
"""

import json
import sys

from dnslib import QTYPE, RCODE, RR, A, TXT
from dnslib.server import DNSServer, BaseResolver, DNSLogger


class ZoneResolver(BaseResolver):
    def __init__(self, path):
        with open(path) as f:
            self.zone = {name.rstrip(".").lower(): records for name, records in json.load(f).items()}

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        records = self.zone.get(name)
        if records is None:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        qtype = QTYPE[request.q.qtype]
        if qtype == "TXT":
            for texts in records.get("TXT", []):
                reply.add_answer(RR(request.q.qname, QTYPE.TXT, ttl=60, rdata=TXT(texts)))
        elif qtype == "A":
            for address in records.get("A", []):
                reply.add_answer(RR(request.q.qname, QTYPE.A, ttl=60, rdata=A(address)))
        return reply


def main():
    address, port, zone = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    server = DNSServer(ZoneResolver(zone), address=address, port=port,
                       logger=DNSLogger("-request,-reply,-truncated,-error,-recv,-send,-data"))
    server.start_thread()
    print("ready", flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
