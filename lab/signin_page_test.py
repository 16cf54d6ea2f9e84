#!/usr/bin/python3
"""The local network's sign-in page for a person's browser (orchestration_service.py), worked by the
stand-in browser (standin_browser.py) as a browser works it: the page with its button, the button's
answer, what goes to the app, and the page that stays on show. Over TLS on loopback; no root.

Usage: signin_page_test.py [unittest arguments]
"""

import asyncio
import base64
import contextlib
import io
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_lab  # noqa: E402
import orchestration_service  # noqa: E402
import standin_browser  # noqa: E402

HOST = "localhost"
SESSION_KEY = "ab" * 64


class SigninPage(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tindrel-signin-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        certificates = desktop_lab.make_authority(HOST, self.directory, self.directory)
        config = {"network_id": "1ab0000000000001", "subnet": "10.77.0.0", "prefixlen": 16, "policies": [],
                  "dns_config": {}, "orchestrator_public_key": "00" * 64, "node_names": ["desktop"],
                  "signin_https": {"address": "127.0.0.1", "port": 0, "certificate": certificates["certificate"],
                                   "key": certificates["key"], "tenant": "lab", "host": HOST,
                                   "authority": certificates["authority"], "network_name": "Local network"}}
        self.service = orchestration_service.Service(config)
        # The service prints its events; the test reads them.
        self.events = io.StringIO()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(certificates["certificate"], certificates["key"])
            self.server = await asyncio.start_server(self.service.https_signin_handler, "127.0.0.1", 0, ssl=tls)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        def run():
            with contextlib.redirect_stdout(self.events):
                self.loop.run_until_complete(serve())
                self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        self.assertTrue(started.wait(10))
        self.addCleanup(self.stop)
        self.log = os.path.join(self.directory, "browser.jsonl")
        os.environ["STANDIN_BROWSER_LOG"] = self.log
        os.environ["STANDIN_BROWSER_AUTHORITY"] = certificates["authority"]
        self.url = f"https://{HOST}:{self.port}{orchestration_service.SIGN_IN_PATH}?public_key={SESSION_KEY}"

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()

    def steps(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def sign_in(self):
        """The stand-in browser on the page: its exit status, the addresses it handed to the
        desktop, its steps by name."""
        handed = []
        status = standin_browser.browse(self.url, lambda address: (handed.append(address), (0, ""))[1])
        return status, handed, {step["step"]: step for step in self.steps()}

    def test_the_page_that_stays_says_the_sign_in_is_done_and_the_redirect_goes_to_the_app(self):
        status, handed, steps = self.sign_in()
        self.assertEqual(status, 0, steps)
        # The page with its one button and the note on the certificate's warning.
        self.assertEqual(steps["page"]["buttons"], ["Sign in"])
        self.assertIn("Why did the browser warn about this page?", steps["page"]["text"])
        # After the hand-off: no button, and the person is told they are done.
        self.assertEqual(steps["shown"]["buttons"], [], steps["shown"])
        self.assertIn("The sign-in is done", steps["shown"]["text"])
        self.assertIn("You can close this tab", steps["shown"]["text"])
        # What went to the app: the node's registration under the network's name.
        self.assertEqual(len(handed), 1)
        self.assertTrue(handed[0].startswith(orchestration_service.REDIRECT_PREFIX), handed)
        result = json.loads(base64.b64decode(handed[0][len(orchestration_service.REDIRECT_PREFIX):], validate=True))
        self.assertEqual(result["name"], "Local network")
        self.assertEqual(result["network_id"], "1ab0000000000001")
        registered = [json.loads(line) for line in self.events.getvalue().splitlines()]
        self.assertEqual([(e["event"], e["node_id"], e["name"]) for e in registered],
                         [("registered", result["node_id"], "desktop")])
        # The extension: 8 bytes of issuer data, the session key, the time and the signature.
        extension = bytes.fromhex(result["extension"])
        self.assertEqual(len(extension), 8 + 64 + 8 + 64)
        self.assertEqual(extension[8:72].hex(), SESSION_KEY)

    def test_the_link_on_the_page_hands_over_the_same_sign_in(self):
        _, handed, _ = self.sign_in()
        # A reload of the page sends the form again: the same answer, no second node.
        status, _, page = standin_browser.request(
            self.url.split("?")[0], "POST", urllib.parse.urlencode({"public_key": SESSION_KEY}))
        self.assertEqual(status, 200)
        shown = standin_browser.Page(page)
        self.assertEqual(shown.refresh, handed[0])
        self.assertIn(f'<a href="{handed[0]}">', page)
        self.assertEqual(len(self.service.nodes), 1)

    def test_a_form_without_a_session_key_hands_nothing_over(self):
        for body in ("", "public_key=12", f"public_key={SESSION_KEY}&public_key={SESSION_KEY}"):
            with self.subTest(body=body):
                status, _, page = standin_browser.request(self.url.split("?")[0], "POST", body)
                self.assertEqual(status, 400)
                self.assertIsNone(standin_browser.Page(page).refresh)
        self.assertEqual(self.service.nodes, {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
