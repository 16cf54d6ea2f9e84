#!/usr/bin/python3
"""A stand-in for the desktop's web browser, for desktop_test.py: the default browser of the test's
desktop (set with xdg-settings), which xdg-open starts with the address the app asked to open.

Usage: standin_browser.py URL

It does what a person does on the local network's sign-in page: fetches the page over HTTPS,
trusting only the authority named in STANDIN_BROWSER_AUTHORITY (the one the lab made for this run),
presses the page's one button (submits its form) and hands the redirect that answers it to
xdg-open, as a browser hands an address of a scheme it does not serve to the desktop. Each step is
appended to STANDIN_BROWSER_LOG as a JSON line; the exit status is 0 when all of them went well.
"""

import html.parser
import http.client
import json
import os
import ssl
import subprocess
import sys
import urllib.parse

REDIRECT_SCHEME = "td-sso-authorized:"


def note(**step):
    with open(os.environ["STANDIN_BROWSER_LOG"], "a") as f:
        f.write(json.dumps(step, sort_keys=True) + "\n")


class Form(html.parser.HTMLParser):
    """The page's first form: its method, its action and its fields; and the page's text."""

    def __init__(self):
        super().__init__()
        self.method = None
        self.action = None
        self.fields = {}
        self.text = []
        self.in_form = False
        self.hidden = 0  # inside <style> or <script>, which a browser does not show

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("style", "script"):
            self.hidden += 1
        elif tag == "form" and self.method is None:
            self.method = (attrs.get("method") or "get").upper()
            self.action = attrs.get("action") or ""
            self.in_form = True
        elif tag == "input" and self.in_form and attrs.get("name"):
            self.fields[attrs["name"]] = attrs.get("value") or ""

    def handle_endtag(self, tag):
        if tag == "form":
            self.in_form = False
        elif tag in ("style", "script") and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden:
            self.text.append(data)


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


def main():
    url = sys.argv[1]
    try:
        status, _, page = request(url)
        form = Form()
        form.feed(page)
        note(step="page", url=url, status=status, text=" ".join(" ".join(form.text).split()))
        if status != 200 or form.method != "POST":
            raise ValueError(f"no sign-in form on {url} (status {status})")
        action = urllib.parse.urljoin(url, form.action)
        status, location, _ = request(action, "POST", urllib.parse.urlencode(form.fields))
        note(step="signed_in", url=action, status=status, location=location)
        if status not in (302, 303) or not location.startswith(REDIRECT_SCHEME):
            raise ValueError(f"the sign-in answered {status} without a redirect to the app")
        opened = subprocess.run(["xdg-open", location], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=30)
        note(step="handed_over", status=opened.returncode, stderr=opened.stderr[-2000:])
        return 0 if opened.returncode == 0 else 1
    except (OSError, ValueError, ssl.SSLError, http.client.HTTPException, subprocess.SubprocessError) as error:
        note(step="failed", error=str(error))
        return 1


if __name__ == "__main__":
    sys.exit(main())
