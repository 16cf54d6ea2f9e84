#!/usr/bin/python3
"""A headless stand-in for the desktop app: starts the node program as the app does and drives it
over the control channel, signing on with single sign-on.

Usage: app_driver.py PROGRAM LOG_DIR SIGNIN_HOST SIGNIN_PORT TENANT

It listens on 127.0.0.1 (a port the system chooses), starts PROGRAM with "--port N" and
"--log-directory LOG_DIR" (standard error into LOG_DIR/stderr) and accepts the one connection of
that node. It answers "select_auth_method" with single sign-on, "auth_get_sso_tenant" with
TENANT, and opens what "open_url" names as a browser would, except that the sign-in page is asked
at SIGNIN_HOST:SIGNIN_PORT (the lab's stand-in for the tenant's server); the page's redirect to
"td-sso-authorized:///" is handed to the node as "sso_authorized", as the app does with it.

Every message from the node is printed as a JSON line {"event": "message", "message": ...}.
Commands, one a line on standard input:
  close   closes the control channel (the app went away)
  term    sends SIGTERM to the node
after either, {"event": "exited", "status", "seconds", "stderr"} follows once the node has ended
(at most 10 s; then it is killed). The end of the input ends the node and the driver.
"""

import base64
import http.client
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

SIGN_IN_PATH = "/api/client-signin"
REDIRECT_SCHEME = "td-sso-authorized:"
MAX_LINE = 1 << 20


def say(**event):
    print(json.dumps(event, sort_keys=True), flush=True)


class Driver:
    def __init__(self, program, log_dir, signin_host, signin_port, tenant):
        self.log_dir = log_dir
        self.signin = (signin_host, int(signin_port))
        self.tenant = tenant
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        self.stderr_path = os.path.join(log_dir, "stderr")
        with open(self.stderr_path, "wb") as errors:
            self.node = subprocess.Popen([program, "--port", str(port), "--log-directory", log_dir],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        self.listener.settimeout(20)
        self.channel, _ = self.listener.accept()
        self.listener.close()
        self.pending = b""

    def send(self, cmd, args):
        self.channel.sendall(json.dumps({"cmd": cmd, "args": args}, separators=(",", ":")).encode() + b"\n")

    def open_url(self, url):
        """Opens a sign-in address as the browser would and follows its redirect back to the app."""
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "https" or parts.path != SIGN_IN_PATH:
            say(event="ignored_url", url=url)
            return
        connection = http.client.HTTPConnection(*self.signin, timeout=10)
        connection.request("GET", parts.path + "?" + parts.query, headers={"Host": parts.hostname or ""})
        response = connection.getresponse()
        location = response.getheader("Location", "")
        connection.close()
        if response.status != 302 or not location.startswith(REDIRECT_SCHEME):
            say(event="signin_failed", status=response.status)
            return
        # As the app reads the redirect: base64 of a JSON object after ":///".
        text = location.rstrip("/")
        text = text[text.rfind(":///") + 4:]
        answer = json.loads(base64.b64decode(urllib.parse.unquote(text)))
        if not isinstance(answer, dict):
            return
        self.send("sso_authorized", answer)

    def handle(self, message):
        say(event="message", message=message)
        cmd = message.get("cmd")
        if cmd == "select_auth_method":
            self.send("auth_method", {"method": "sso"})
        elif cmd == "auth_get_sso_tenant":
            self.send("sso_tenant", {"tenant": self.tenant})
        elif cmd == "open_url":
            self.open_url(str(message.get("args", {}).get("url", "")))

    def wait_exit(self, since):
        try:
            status = self.node.wait(10)
        except subprocess.TimeoutExpired:
            self.node.kill()
            status = self.node.wait()
        with open(self.stderr_path, errors="replace") as errors:
            say(event="exited", status=status, seconds=time.monotonic() - since, stderr=errors.read())

    def run(self):
        selector = selectors.DefaultSelector()
        selector.register(self.channel, selectors.EVENT_READ, "channel")
        selector.register(sys.stdin, selectors.EVENT_READ, "input")
        while True:
            for key, _ in selector.select():
                if key.data == "input":
                    line = sys.stdin.readline()
                    if not line:
                        self.node.terminate()
                        self.wait_exit(time.monotonic())
                        return
                    command = line.strip()
                    if command == "close":
                        selector.unregister(self.channel)
                        self.channel.close()
                        self.channel = None
                        self.wait_exit(time.monotonic())
                    elif command == "term":
                        since = time.monotonic()
                        self.node.send_signal(signal.SIGTERM)
                        self.wait_exit(since)
                    continue
                data = self.channel.recv(65536)
                if not data:
                    selector.unregister(self.channel)
                    say(event="channel_closed")
                    continue
                self.pending += data
                if len(self.pending) > MAX_LINE:
                    self.pending = b""
                while b"\n" in self.pending:
                    line, self.pending = self.pending.split(b"\n", 1)
                    try:
                        message = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(message, dict):
                        self.handle(message)


def main():
    Driver(*sys.argv[1:6]).run()


if __name__ == "__main__":
    main()
