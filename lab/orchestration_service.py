#!/usr/bin/python3
"""The lab's orchestration service, beside the orchestrator node in its namespace (python3-websockets).

Usage: orchestration_service.py CONFIG_FILE

CONFIG_FILE is a JSON object written by the lab:
  network_id, orchestrator_id, orchestrator_public_key (hex), subnet, prefixlen,
  orchestrator_address (the orchestrator's endpoint address), control_address (the orchestrator's
  control-tunnel address), signin_address, signin_port, work_dir,
  dns_config ({"dns_server", "dns_suffix", "additional_dns_suffixes"}), proxy_domains, policies.

It serves three things:
- the management service of the orchestrator node: plain WebSocket on [::1]:9001, where the node
  gets its node certificate, endpoint configuration, the peers and the endpoint map;
- the orchestrator for the clients: WebSocket over TLS on [control address]:9000, which the clients
  reach through the control tunnel; the server certificate is issued by the node certificate;
- a tenant's sign-in page: plain HTTP GET /api/client-signin?public_key=HEX, which registers a node
  for that session key, assigns it an endpoint address and answers with a redirect to
  "td-sso-authorized:///" and base64 of {"network_id", "node_id", "extension", "name"}, the
  extension being the signed single-sign-on extension (type 3) for the session key. A node that signs
  on again from the same underlay address (a restarted node) keeps its node id, endpoint address and
  registered key;
- when the configuration has "signin_https" ({"address", "port", "certificate", "key", "tenant",
  "host", "authority", "network_name"}), the same page for a person's browser, over HTTPS: GET
  shows the page with one "Sign in" button and says why the browser warned about its certificate;
  the button's POST registers the node and answers with a page that says the sign-in is done and
  the tab can be closed, and that hands the redirect to the app (a refresh to it, and a link); the
  redirect's "name" is then the network's name (the app shows it as the profile's).

A session key registers one node: asking again with the same key gives the same answer. The
optional "node_names" of the configuration name the nodes in the order they sign on (then
"node-N").

Every node that signs on is told about every other one, and they about it. Events are printed as
JSON lines on standard output ({"event": ...}); commands come as JSON lines on standard input:
  {"cmd": "policies", "policies": [...]}   replaces the clients' policies and sends them
  {"cmd": "dns_config", "dns_config": {...}} sends a DNS configuration to every client
  {"cmd": "orchestrator_key", "key": "replaced" | "own"} lists the orchestrator with a key other
      than its own (the clients can no longer reach it: for them it is gone) or again with its own
The service ends at the end of its input.
"""

import asyncio
import base64
import datetime
import ipaddress
import json
import os
import ssl
import html
import struct
import sys
import time
import urllib.parse

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

MANAGEMENT_PORT = 9001
ORCHESTRATOR_PORT = 9000
SESSION_KEY_HEX = 128
SIGN_IN_PATH = "/api/client-signin"
REDIRECT_PREFIX = "td-sso-authorized:///"
MAX_FORM = 4096


def say(**event):
    print(json.dumps(event, sort_keys=True), flush=True)


def raw_signature(key, data):
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def public_hex(key):
    numbers = key.public_key().public_numbers()
    return "%064x%064x" % (numbers.x, numbers.y)


def issue_certificates(control_address, work_dir):
    """The node certificate (a CA) and the TLS server certificate it issues for the control address."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lab orchestrator node")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, control_address)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            # The node checks the address, written out in full, as a host name.
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName(ipaddress.ip_address(control_address).exploded), x509.IPAddress(ipaddress.ip_address(control_address))]),
                critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    chain = os.path.join(work_dir, "orchestrator-chain.pem")
    key_file = os.path.join(work_dir, "orchestrator-key.pem")
    with open(chain, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(key_file, 0o600)
    return ca.public_bytes(serialization.Encoding.PEM).decode(), chain, key_file


class Service:
    def __init__(self, config):
        self.config = config
        self.nodes = {}  # node id -> {"public_key", "address", "name", "registration_key"}
        self.signed_in = {}  # session key -> the sign-in's result
        self.devices = {}  # underlay address a node signed on from -> node id
        self.management = None
        self.clients = {}  # node id -> websocket
        self.policies = config["policies"]
        self.dns_config = config["dns_config"]
        self.orchestrator_key = config["orchestrator_public_key"]
        self.next_host = 10
        self.hosts = ipaddress.ip_network(f"{config['subnet']}/{config['prefixlen']}")

    # ---- what the nodes are told ----

    def peers(self, with_keys):
        """The directory of nodes. Only the orchestrator node gets the clients' registered keys: a
        client learns another's key through the orchestrator when they first connect."""
        entries = [{"id": self.config["orchestrator_id"], "name": "orchestrator", "is_orchestrator": True,
                    "public_key": self.orchestrator_key}]
        for node_id, node in self.nodes.items():
            entry = {"id": node_id, "name": node["name"]}
            if with_keys:
                entry["public_key"] = node["public_key"]
            entries.append(entry)
        return entries

    def global_endpoints(self):
        endpoints = [{"address": self.config["orchestrator_address"], "node_id": self.config["orchestrator_id"]}]
        for node_id, node in self.nodes.items():
            endpoints.append({"address": node["address"], "node_id": node_id})
        return endpoints

    def endpoint_config(self, address, with_dns):
        config = {"subnet": self.config["subnet"], "prefixlen": self.config["prefixlen"],
                  "endpoints": [{"id": 0, "address": address}]}
        if with_dns:
            config.update(self.dns_config)
        return config

    def all_addresses(self):
        return [self.config["orchestrator_address"]] + [node["address"] for node in self.nodes.values()]

    def client_policies(self):
        # Each policy names its destinations; a policy without them admits every node.
        return [dict(policy, to=policy.get("to", self.all_addresses())) for policy in self.policies]

    async def send(self, ws, kind, data):
        try:
            await ws.send(json.dumps({"type": kind, "data": data}))
        except websockets.ConnectionClosed:
            pass

    async def tell_everyone(self):
        if self.management is not None:
            await self.send(self.management, "peers", self.peers(True))
            await self.send(self.management, "global_endpoints", self.global_endpoints())
            await self.send(self.management, "policies", [{"to": self.all_addresses()}])
        for ws in list(self.clients.values()):
            await self.send(ws, "peers", self.peers(False))
            await self.send(ws, "global_endpoints", self.global_endpoints())
            await self.send(ws, "policies", self.client_policies())

    # ---- the orchestrator node's management connection ----

    async def management_handler(self, ws, path=None):
        self.management = ws
        say(event="management_open")
        await self.send(ws, "node_certificate", {"pem": self.node_certificate})
        await self.send(ws, "endpoint_config", self.endpoint_config(self.config["orchestrator_address"], False))
        await self.tell_everyone()
        try:
            async for message in ws:
                if isinstance(message, str):
                    say(event="management_recv", message=json.loads(message))
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.management is ws:
                self.management = None
            say(event="management_closed")

    # ---- the clients' orchestrator connections ----

    async def client_handler(self, ws, path=None):
        remote = ipaddress.ip_address(ws.remote_address[0].split("%")[0])
        node_id = remote.packed[8:].hex()
        node = self.nodes.get(node_id)
        if node is None:
            say(event="unknown_client", address=str(remote))
            await ws.close()
            return
        self.clients[node_id] = ws
        say(event="client_open", node_id=node_id)
        await self.send(ws, "version", {"version": "1.11.1"})
        await self.send(ws, "endpoint_config", self.endpoint_config(node["address"], True))
        await self.tell_everyone()
        if self.config.get("proxy_domains"):
            await self.send(ws, "proxy_domains", self.config["proxy_domains"])
        await self.send(ws, "orchestrator_token", {"token": os.urandom(16).hex()})
        try:
            async for message in ws:
                if isinstance(message, str):
                    say(event="client_recv", node_id=node_id, message=json.loads(message))
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.clients.get(node_id) is ws:
                del self.clients[node_id]
            say(event="client_closed", node_id=node_id)

    # ---- the tenant's sign-in page ----

    def sign_in(self, session_key, device=None):
        """Registers the node of `session_key`; one that signs on again from the same `device` (its
        underlay address), as a restarted node does, keeps its node id, endpoint address and
        registered key."""
        session_key = session_key.lower()
        if session_key in self.signed_in:
            return self.signed_in[session_key]
        node_id = self.devices.get(device) if device is not None else None
        if node_id is None:
            node_id = os.urandom(8).hex()
            address = str(self.hosts.network_address + self.next_host)
            self.next_host += 1
            names = self.config.get("node_names", [])
            name = names[len(self.nodes)] if len(self.nodes) < len(names) else f"node-{len(self.nodes) + 1}"
            registration_key = ec.generate_private_key(ec.SECP256R1())
            self.nodes[node_id] = {"public_key": public_hex(registration_key), "address": address, "name": name,
                                   "registration_key": registration_key}
            if device is not None:
                self.devices[device] = node_id
        node = self.nodes[node_id]
        # The single-sign-on extension: issuer data, session key, time stamp (little-endian
        # seconds), signed over those 80 bytes with the node's registered key.
        signed = bytes(8) + bytes.fromhex(session_key) + struct.pack("<Q", int(time.time()))
        extension = signed + raw_signature(node["registration_key"], signed)
        say(event="registered", node_id=node_id, address=node["address"], name=node["name"])
        result = {"network_id": self.config["network_id"], "node_id": node_id, "extension": extension.hex(),
                  "name": node["name"]}
        self.signed_in[session_key] = result
        return result

    @staticmethod
    def valid_session_key(keys):
        return len(keys) == 1 and len(keys[0]) == SESSION_KEY_HEX and all(c in "0123456789abcdefABCDEF" for c in keys[0])

    def redirect(self, result):
        return REDIRECT_PREFIX + base64.b64encode(json.dumps(result).encode()).decode()

    def signin_page(self, session_key):
        https = self.config["signin_https"]
        page = SIGNIN_PAGE.format(tenant=html.escape(https["tenant"]), host=html.escape(https["host"]),
                                  address=html.escape(https["address"]), authority=html.escape(https["authority"]),
                                  path=SIGN_IN_PATH, key=session_key)
        return page.encode()

    def signed_in_page(self, redirect):
        https = self.config["signin_https"]
        return SIGNED_IN_PAGE.format(tenant=html.escape(https["tenant"]), redirect=html.escape(redirect)).encode()

    async def https_signin_handler(self, reader, writer):
        """The sign-in page for a person's browser: GET shows it, its button's POST signs on."""
        https = self.config["signin_https"]
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            url = urllib.parse.urlsplit(target)
            if url.path != SIGN_IN_PATH or method not in ("GET", "POST"):
                response = plain_response("404 Not Found", "No such page on the local network's sign-in server.\n")
            elif method == "GET":
                keys = urllib.parse.parse_qs(url.query).get("public_key", [])
                if self.valid_session_key(keys):
                    response = html_response("200 OK", self.signin_page(keys[0].lower()))
                else:
                    response = plain_response("400 Bad Request", "The address names no session key of a node.\n")
            else:
                length = int(headers.get("content-length", "0"))
                if length < 0 or length > MAX_FORM:
                    raise ValueError("form too long")
                body = await asyncio.wait_for(reader.readexactly(length), 30)
                keys = urllib.parse.parse_qs(body.decode("ascii")).get("public_key", [])
                if self.valid_session_key(keys):
                    # The person's app shows the network's name for the profile it signed on to.
                    result = dict(self.sign_in(keys[0]), name=https.get("network_name", self.config["network_id"]))
                    # Not a redirect to the app's scheme: a browser hands such an answer to the app and
                    # goes on showing the page with the button. This page takes the button's place and
                    # hands the redirect over itself.
                    response = html_response("200 OK", self.signed_in_page(self.redirect(result)))
                    await self.tell_everyone()
                else:
                    response = plain_response("400 Bad Request", "The form names no session key of a node.\n")
            writer.write(response)
            await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ValueError,
                UnicodeDecodeError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def signin_handler(self, reader, writer):
        try:
            request = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            method, target, _ = request.split(b"\r\n", 1)[0].decode("ascii").split(" ", 2)
            url = urllib.parse.urlsplit(target)
            query = urllib.parse.parse_qs(url.query)
            keys = query.get("public_key", [])
            if method != "GET" or url.path != SIGN_IN_PATH or not self.valid_session_key(keys):
                writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            else:
                location = self.redirect(self.sign_in(keys[0], writer.get_extra_info("peername")[0]))
                writer.write(("HTTP/1.1 302 Found\r\nLocation: " + location +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
                await self.tell_everyone()
            await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, ConnectionError):
            pass
        finally:
            writer.close()

    # ---- the lab's commands ----

    async def commands(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            try:
                command = json.loads(line)
                if command["cmd"] == "policies":
                    self.policies = command["policies"]
                    for ws in list(self.clients.values()):
                        await self.send(ws, "policies", self.client_policies())
                elif command["cmd"] == "dns_config":
                    self.dns_config = command["dns_config"]
                    for ws in list(self.clients.values()):
                        await self.send(ws, "dns_config", self.dns_config)
                elif command["cmd"] == "orchestrator_key":
                    if command["key"] == "own":
                        self.orchestrator_key = self.config["orchestrator_public_key"]
                    elif command["key"] == "replaced":
                        self.orchestrator_key = public_hex(ec.generate_private_key(ec.SECP256R1()))
                    else:
                        raise ValueError(f"unknown key choice {command['key']!r}")
                    await self.tell_everyone()
                say(event="done", cmd=command["cmd"])
            except (ValueError, KeyError) as error:
                say(event="error", message=str(error))

    async def run(self):
        self.node_certificate, chain, key = issue_certificates(self.config["control_address"], self.config["work_dir"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(chain, key)
        # When the service ends, it waits for each node's closing handshake at most a second: a
        # node that was killed never answers, and the lab should not wait ten seconds for it.
        async with websockets.serve(self.management_handler, "::1", MANAGEMENT_PORT, close_timeout=1), \
                websockets.serve(self.client_handler, self.config["control_address"], ORCHESTRATOR_PORT, ssl=context,
                                 close_timeout=1):
            signin = await asyncio.start_server(self.signin_handler, self.config["signin_address"],
                                                self.config["signin_port"])
            async with signin:
                https = self.config.get("signin_https")
                if https is None:
                    say(event="ready")
                    await self.commands()
                    return
                tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                tls.load_cert_chain(https["certificate"], https["key"])
                page = await asyncio.start_server(self.https_signin_handler, https["address"], https["port"], ssl=tls)
                async with page:
                    say(event="ready")
                    await self.commands()


def plain_response(status, text):
    body = text.encode()
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode() + body


def html_response(status, body):
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {len(body)}\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n").encode() + body


SIGNIN_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tindrel local network: sign in</title>
<style>
body {{ font-family: sans-serif; max-width: 44em; margin: 3em auto; padding: 0 1em; line-height: 1.45; }}
button {{ font-size: 1.2em; padding: 0.5em 2em; }}
.note {{ border-left: 4px solid #c80; padding: 0.2em 1em; background: #fff8e8; }}
</style>
</head>
<body>
<h1>Sign in to tenant <q>{tenant}</q></h1>
<p>This is the sign-in page of the local network that the main job (<code>scripts/run.sh</code>) runs on
this computer. Signing in registers the node that the Tindrel app started, and the app then joins
the network beside its other node.</p>
<form method="post" action="{path}">
<input type="hidden" name="public_key" value="{key}">
<button type="submit" id="sign-in">Sign in</button>
</form>
<p>After the click your browser hands the answer to the Tindrel app: it may ask first whether it may
open the app (or <code>xdg-open</code>). Allow it.</p>
<div class="note">
<h2>Why did the browser warn about this page?</h2>
<p>The page is not on the internet. The name <code>{host}</code> points, through a line that the
main job added to <code>/etc/hosts</code>, at {address}: a network namespace of the local network on
this computer. Its certificate was made when the local network started, by a certificate authority
that exists only for this run ({authority}). Your browser has never heard of that authority, so it
cannot tell who made the certificate and warns you. That is expected here: nothing you send leaves
this computer. The main job removes the name, the authority and the whole network when it ends.</p>
</div>
</body>
</html>
"""

# The answer to the button: the sign-in is done. The browser follows the refresh to the app's
# scheme, hands that to the desktop (xdg-open) and goes on showing this page; the link is there for
# a browser that asked first and was told no.
SIGNED_IN_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="0; url={redirect}">
<title>Tindrel local network: signed in</title>
<style>
body {{ font-family: sans-serif; max-width: 44em; margin: 3em auto; padding: 0 1em; line-height: 1.45; }}
</style>
</head>
<body>
<h1>Signed in to tenant <q>{tenant}</q></h1>
<p>The sign-in is done. Your browser now hands it to the Tindrel app (it may ask first whether it may
open the app, or <code>xdg-open</code>: allow it), and the app joins the local network.</p>
<p><strong>You can close this tab.</strong></p>
<p>Did the app not open? <a href="{redirect}">Hand the sign-in to the Tindrel app</a>.</p>
</body>
</html>
"""


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    asyncio.run(Service(config).run())


if __name__ == "__main__":
    main()
