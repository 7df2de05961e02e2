#!/usr/bin/python3
"""The service's web origins for the viewer's tests: an HTTPS server on 127.0.0.1:443 (inside
the test's own network namespace) that answers every GET with one page file, read afresh on
each request. Its certificate comes from the test's own authority. Each request's path is
appended to "requests" beside READY, one a line.

usage: page_server.py PAGE CERT KEY READY   (READY is created once the server listens)
"""
import http.server
import os
import ssl
import sys
import threading


def main():
    page, cert, key, ready = sys.argv[1:5]
    requests = os.path.join(os.path.dirname(ready), "requests")
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock, open(requests, "a") as f:
                f.write(self.path + "\n")
            with open(page, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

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
