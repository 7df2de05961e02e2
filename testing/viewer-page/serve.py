#!/usr/bin/python3
"""Serves the viewer page on a loopback address and issues its viewer-side secrets.

Standard input, first line: one JSON object with the session's settings
  {"room": "ws://…/v1/room/SITE/MACHINE", "sid", "site", "machine",
   "sessionKey": unpadded base64url, "seed": hex of the token signing seed (kid "k1"),
   "now": the bundle's "now", "ctl": true, "iceServers": [...], "relayOnly": false,
   "timecode": {"x","y","block","bits","screenW","screenH"} or null}
Each further line replaces the settings (a fresh session behind the same address): pages and
tokens asked for after it are the new session's, from the moment the server says so. The server
ends when its standard input closes. Standard output, first line:
  {"event":"ready","url":"http://127.0.0.1:PORT/"}
then one line per further settings line, once they are served:
  {"event":"session"}

Routes (same origin only, the Host header must be the address served):
  GET  /                 the page
  GET  /config[?viewer=ID]  the page's settings for one viewer: room URL, ids, that viewer's
                         answer-MAC key (never the session key), ICE servers, time code geometry
  POST /lease {"viewer","fp"}  a viewer token bound to that DTLS fingerprint, fresh "jti"

Nothing secret is printed or logged: request lines are not logged at all.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import itertools
import json
import os
import re
import secrets
import sys
import threading
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER_KEY_SALT = b"vellmar-kavro viewer v1"
FILES = {"/": ("index.html", "text/html; charset=utf-8"),
         "/index.html": ("index.html", "text/html; charset=utf-8"),
         "/viewer.js": ("viewer.js", "text/javascript; charset=utf-8")}
FP = re.compile(r"^[a-z0-9-]+ ([0-9A-F]{2}:)*[0-9A-F]{2}$")
VIEWER = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def viewer_key(session_key, viewer):
    # HKDF-SHA-256 with one output block: extract, then expand with counter 1.
    prk = hmac.new(VIEWER_KEY_SALT, session_key, hashlib.sha256).digest()
    return hmac.new(prk, viewer.encode() + b"\x01", hashlib.sha256).digest()


class Issuer:
    def __init__(self, settings):
        self.s = settings
        self.session_key = unb64url(settings["sessionKey"])
        self.key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(settings["seed"]))
        # The streamer's clock runs from the bundle's "now"; tokens follow it.
        self.offset = settings["now"] - time.time()
        self.numbers = itertools.count(1)

    def now(self):
        return int(time.time() + self.offset)

    def config(self, viewer):
        viewer = viewer or "page-%d" % next(self.numbers)
        s = self.s
        return {"room": s["room"], "sid": s["sid"], "viewer": viewer, "ctl": s.get("ctl", True),
                "viewerKey": b64url(viewer_key(self.session_key, viewer)),
                "iceServers": s.get("iceServers", []), "relayOnly": bool(s.get("relayOnly")),
                "timecode": s.get("timecode")}

    def lease(self, viewer, fp):
        s = self.s
        now = self.now()
        claims = {"iss": "vellmar-api", "aud": "kavro-host", "role": "viewer", "site": s["site"],
                  "machine": s["machine"], "sid": s["sid"], "viewer": viewer, "ctl": s.get("ctl", True), "fp": fp,
                  "iat": now, "exp": now + 60, "jti": secrets.token_hex(12)}
        signing = b64url(json.dumps({"alg": "EdDSA", "kid": "k1"}).encode()) + "." + \
            b64url(json.dumps(claims, separators=(",", ":")).encode())
        return signing + "." + b64url(self.key.sign(signing.encode()))


def handler(current, host):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body, ctype="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def same_origin(self):
            # A page of another site resolving its name to this address gets nothing.
            if self.headers.get("Host") != host:
                self.reply(421, {"error": "wrong host"})
                return False
            return True

        def do_GET(self):
            if not self.same_origin():
                return
            path, _, query = self.path.partition("?")
            if path in FILES:
                name, ctype = FILES[path]
                with open(os.path.join(HERE, name), "rb") as f:
                    return self.reply(200, f.read(), ctype)
            if path == "/config":
                params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
                viewer = params.get("viewer")
                if viewer is not None and not VIEWER.match(viewer):
                    return self.reply(400, {"error": "bad viewer id"})
                return self.reply(200, current[0].config(viewer))
            self.reply(404, {"error": "not found"})

        def do_POST(self):
            if not self.same_origin():
                return
            if self.path != "/lease" or self.headers.get("Content-Type") != "application/json":
                return self.reply(404, {"error": "not found"})
            try:
                body = json.loads(self.rfile.read(min(int(self.headers.get("Content-Length", "0")), 4096)))
                viewer, fp = body["viewer"], body["fp"]
            except (ValueError, KeyError, TypeError):
                return self.reply(400, {"error": "bad request"})
            if not isinstance(viewer, str) or not VIEWER.match(viewer) or not isinstance(fp, str) or not FP.match(fp):
                return self.reply(400, {"error": "bad viewer or fingerprint"})
            self.reply(200, {"token": current[0].lease(viewer, fp)})

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    settings = json.loads(sys.stdin.readline())
    # One slot, swapped whole: a request sees the old session's issuer or the new one's.
    current = [Issuer(settings)]
    server = http.server.ThreadingHTTPServer((a.host, a.port), None)
    host = "%s:%d" % (a.host, server.server_address[1])
    server.RequestHandlerClass = handler(current, host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"event": "ready", "url": "http://%s/" % host}), flush=True)
    for line in sys.stdin:
        if line.strip():
            current[0] = Issuer(json.loads(line))
            print(json.dumps({"event": "session"}), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
