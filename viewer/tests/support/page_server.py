#!/usr/bin/python3
"""The service's web origins for the viewer's tests: an HTTPS server on 127.0.0.1:443 (inside
the test's own network namespace) that answers every GET with one page file, read afresh on
each request. Its certificate comes from the test's own authority. Each request's path is
appended to "requests" beside READY, one a line. While a file "hold" stands beside READY, requests
under /kavro/slow/ wait for it to go before they are answered.

usage: page_server.py PAGE CERT KEY READY   (READY is created once the server listens)
"""
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    page, cert, key, ready = sys.argv[1:5]
    requests = os.path.join(os.path.dirname(ready), "requests")
    hold = os.path.join(os.path.dirname(ready), "hold")
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock, open(requests, "a") as f:
                f.write(self.path + "\n")
            if self.path.startswith("/kavro/slow/"):
                for _ in range(6000):
                    if not os.path.exists(hold):
                        break
                    time.sleep(0.05)
            with open(page, "rb") as f:
                body = f.read()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass  # the viewer gave up on a slow answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
