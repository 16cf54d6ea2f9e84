#!/usr/bin/python3
"""A stand-in for the extension in the app's tests.

Started by the app like the extension, with "--port N": it connects to the app's control channel
on 127.0.0.1:N, and relays bytes in both directions between that connection and the test's
driver port (TINDREL_TEST_DRIVER_PORT), so that the test speaks the line protocol through a
connection that really comes from the process the app started. When either side closes, it
closes the other and exits.

With TINDREL_TEST_STANDIN_FAIL set it plays an extension that ends before it connects: it writes
that text to its standard error and exits with TINDREL_TEST_STANDIN_STATUS (default 1), or ends
itself with SIGABRT when that is "abort".

With TINDREL_TEST_STANDIN_HANG set it plays an extension that hangs: it ignores SIGTERM, connects
to the app when that is "connected" (not when it is "unconnected"), and then does nothing, for at
most a minute.
"""
import os
import selectors
import signal
import socket
import sys
import time


def main():
    args = sys.argv[1:]
    if "--port" not in args:
        print("extension stand-in: no --port", file=sys.stderr)
        return 2
    port = int(args[args.index("--port") + 1])
    failure = os.environ.get("TINDREL_TEST_STANDIN_FAIL")
    if failure is not None:
        sys.stderr.write(failure)
        sys.stderr.flush()
        status = os.environ.get("TINDREL_TEST_STANDIN_STATUS", "1")
        if status == "abort":
            os.abort()
        return int(status)
    hang = os.environ.get("TINDREL_TEST_STANDIN_HANG")
    if hang is not None:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        app = socket.create_connection(("127.0.0.1", port), timeout=10) if hang == "connected" else None
        time.sleep(60)
        if app is not None:
            app.close()
        return 0
    driver = socket.create_connection(("127.0.0.1", int(os.environ["TINDREL_TEST_DRIVER_PORT"])),
                                      timeout=10)
    app = socket.create_connection(("127.0.0.1", port), timeout=10)
    driver.settimeout(None)
    app.settimeout(None)
    peers = {app: driver, driver: app}
    selector = selectors.DefaultSelector()
    for s in peers:
        selector.register(s, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            source = key.fileobj
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                for s in peers:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    s.close()
                return 0
            peers[source].sendall(data)


if __name__ == "__main__":
    sys.exit(main())
