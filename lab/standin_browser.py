#!/usr/bin/python3
"""A stand-in for the desktop's web browser, for desktop_test.py: the default browser of the test's
desktop (set with xdg-settings), which xdg-open starts with the address the app asked to open.

Usage: standin_browser.py URL

It does what a person does on the local network's sign-in page, and what a browser does with the
answers: fetches the page over HTTPS, trusting only the authority named in
STANDIN_BROWSER_AUTHORITY (the one the lab made for this run), and presses the page's one button
(submits its form). An address of a scheme it does not serve, whether a redirect's or a page's
refresh, goes to xdg-open, as a browser hands it to the desktop, and the page on show stays: after
a redirect, the page with the button; after a page, that page. Each step is appended to
STANDIN_BROWSER_LOG as a JSON line, the last being the page on show ("shown"); the exit status is 0
when all of them went well.
"""

import html.parser
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.parse

REDIRECT_SCHEME = "td-sso-authorized:"
MAX_REDIRECTS = 5


def note(**step):
    with open(os.environ["STANDIN_BROWSER_LOG"], "a") as f:
        f.write(json.dumps(step, sort_keys=True) + "\n")


class Page(html.parser.HTMLParser):
    """A page as a browser shows it: its first form (method, action, fields, buttons), the address
    of its refresh, and its text."""

    def __init__(self, content=""):
        super().__init__()
        self.method = None
        self.action = None
        self.fields = {}
        self.buttons = []
        self.refresh = None
        self.text = []
        self.in_form = False
        self.in_button = False
        self.hidden = 0  # inside <style> or <script>, which a browser does not show
        self.feed(content)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("style", "script"):
            self.hidden += 1
        elif tag == "meta" and (attrs.get("http-equiv") or "").lower() == "refresh" and self.refresh is None:
            match = re.match(r"^\s*\d+\s*[;,]\s*url\s*=\s*['\"]?([^'\"]*)", attrs.get("content") or "", re.I)
            if match:
                self.refresh = match.group(1).strip()
        elif tag == "form" and self.method is None:
            self.method = (attrs.get("method") or "get").upper()
            self.action = attrs.get("action") or ""
            self.in_form = True
        elif tag == "input" and self.in_form and attrs.get("name"):
            self.fields[attrs["name"]] = attrs.get("value") or ""
        elif tag == "button" and self.in_form:
            self.in_button = True
            self.buttons.append("")

    def handle_endtag(self, tag):
        if tag == "form":
            self.in_form = False
        elif tag == "button":
            self.in_button = False
        elif tag in ("style", "script") and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if self.hidden:
            return
        self.text.append(data)
        if self.in_button:
            self.buttons[-1] += data.strip()

    def shown_text(self):
        return " ".join(" ".join(self.text).split())


def request(url, method="GET", body=None):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https":
        raise ValueError(f"not an HTTPS address: {url}")
    context = ssl.create_default_context(cafile=os.environ["STANDIN_BROWSER_AUTHORITY"])
    connection = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=context, timeout=20)
    target = parts.path + ("?" + parts.query if parts.query else "")
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
    connection.request(method, target, body=body, headers=headers)
    response = connection.getresponse()
    content = response.read().decode("utf-8", "replace")
    connection.close()
    return response.status, response.getheader("Location", ""), content


def hand_to_desktop(address):
    """Hands an address of the app's scheme to the desktop; xdg-open's exit status and complaint."""
    opened = subprocess.run(["xdg-open", address], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=30)
    return opened.returncode, opened.stderr[-2000:]


def browse(url, hand_over=hand_to_desktop):
    """Signs on at the page `url` as a person does; 0 when the sign-in went to the app."""
    try:
        status, _, content = request(url)
        page = Page(content)
        note(step="page", url=url, status=status, text=page.shown_text(), buttons=page.buttons)
        if status != 200 or page.method != "POST":
            raise ValueError(f"no sign-in form on {url} (status {status})")
        shown = page
        address = urllib.parse.urljoin(url, page.action)
        method, body = "POST", urllib.parse.urlencode(page.fields)
        for _ in range(MAX_REDIRECTS):
            status, location, content = request(address, method, body)
            if status in (301, 302, 303, 307, 308) and location:
                location = urllib.parse.urljoin(address, location)
                if not location.startswith("https:"):
                    # The desktop's, not the browser's: the page on show stays.
                    target = location
                    break
                if status not in (307, 308):
                    method, body = "GET", None
                address = location
                continue
            shown = Page(content)
            target = shown.refresh
            break
        else:
            raise ValueError(f"more than {MAX_REDIRECTS} redirects after the sign-in")
        note(step="signed_in", url=address, status=status, target=target)
        if status >= 400 or not target or not target.startswith(REDIRECT_SCHEME):
            raise ValueError(f"the sign-in answered {status} without handing anything to the app")
        returncode, complaint = hand_over(target)
        note(step="handed_over", status=returncode, stderr=complaint)
        note(step="shown", text=shown.shown_text(), buttons=shown.buttons)
        return 0 if returncode == 0 else 1
    except (OSError, ValueError, ssl.SSLError, http.client.HTTPException, subprocess.SubprocessError) as error:
        note(step="failed", error=str(error))
        return 1


if __name__ == "__main__":
    sys.exit(browse(sys.argv[1]))
