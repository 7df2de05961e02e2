#!/usr/bin/python3
"""Loopback signalling room for tests: a real WebSocket server (Debian's python3-websockets)
that relays room messages between a host and its viewers and can be told, line by line on
its standard input, to misbehave. See README.md in this folder for the interface."""

import argparse
import asyncio
import base64
import datetime
import http
import ipaddress
import json
import os
import ssl
import struct
import sys
import tempfile

import websockets
import websockets.legacy.server as legacy_server
from websockets.frames import Close
from websockets.http import Headers

SUBPROTOCOL = "vellmar.kavro.v1"


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def make_certs(directory, names):
    """A throw-away CA and a server certificate for `names` (DNS names or IP addresses)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vellmar test room ca")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_path = os.path.join(directory, "ca.pem")
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(ca_path, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca_path, cert_path, key_path


def token_claims(authorization):
    """The claims of a bearer token, read without checking its signature (test room only)."""
    if not authorization or not authorization.startswith("Bearer "):
        return {}
    parts = authorization[7:].split(".")
    if len(parts) != 3:
        return {}
    try:
        payload = parts[1] + "=" * (-len(parts[1]) % 4)
        claims = json.loads(base64.urlsafe_b64decode(payload))
        return claims if isinstance(claims, dict) else {}
    except Exception:
        return {}


def frame_bytes(fin, opcode, payload, mask=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mbit = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack("!Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


class Room:
    def __init__(self, args):
        self.args = args
        self.policy = {}
        self.conns = {}  # id -> connection record
        self.next_conn = 0
        self.next_viewer = 0
        self.hold_joins = 0  # viewer-joins to gather before any goes to the host
        self.held_joins = []

    # ----- handshake -----
    def reset_policy(self):
        self.policy = {}

    async def process_request(self, proto, path, headers):
        p = self.policy
        if "status" in p:
            emit({"event": "refused", "status": p["status"], "path": path})
            return (http.HTTPStatus(p["status"]), [tuple(h) for h in p.get("headers", [])],
                    p.get("body", "").encode())
        if "redirect" in p:
            emit({"event": "refused", "status": 302, "path": path})
            return (http.HTTPStatus.FOUND, [("Location", p["redirect"])], b"")
        return None

    def select_subprotocol(self, offered):
        if "subprotocol" in self.policy:
            return self.policy["subprotocol"]
        return SUBPROTOCOL if SUBPROTOCOL in offered else None

    # ----- connections -----
    async def serve(self, ws, path):
        self.next_conn += 1
        cid = self.next_conn
        auth = ws.request_headers.get("Authorization")
        claims = token_claims(auth)
        query = {}
        if "?" in path:
            for kv in path.split("?", 1)[1].split("&"):
                k, _, v = kv.partition("=")
                query[k] = v
        room_path = path.split("?", 1)[0]
        role = query.get("role") or claims.get("role") or "host"
        if role == "viewer":
            self.next_viewer += 1
            pid = query.get("viewer") or claims.get("viewer") or "viewer-%d" % self.next_viewer
        else:
            pid = "%s-%d" % (role, cid)
        sid = self.args.sid or query.get("sid") or claims.get("sid")
        ctl = query.get("ctl", "1") not in ("0", "false") and claims.get("ctl", True) is not False
        conn = {"ws": ws, "role": role, "id": pid, "room": room_path, "sid": sid, "ctl": ctl}
        self.conns[cid] = conn
        emit({"event": "handshake", "conn": cid, "path": path, "role": role, "id": pid,
              "authorization": auth, "subprotocols": ws.request_headers.get_all("Sec-WebSocket-Protocol")})
        try:
            if self.args.relay and self.policy.get("hello", True):
                await self.greet(cid, conn)
            async for msg in ws:
                if isinstance(msg, bytes):
                    emit({"event": "recv", "conn": cid, "binary": msg.hex()})
                    continue
                emit({"event": "recv", "conn": cid, "text": msg})
                if self.args.relay:
                    await self.relay(conn, msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            del self.conns[cid]
            emit({"event": "closed", "conn": cid, "code": ws.close_code, "reason": ws.close_reason})
            if self.args.relay and role == "viewer":
                await self.to_hosts(conn["room"], {"type": "bye", "from": pid, "fromRole": "viewer"})

    def peers(self, room):
        counts = {"doorbell": 0, "host": 0, "viewer": 0}
        for c in self.conns.values():
            if c["room"] == room and c["role"] in counts:
                counts[c["role"]] += 1
        return counts

    async def greet(self, cid, conn):
        hello = {"type": "hello", "protocolVersion": 1, "role": conn["role"], "id": conn["id"],
                 "ctl": conn["ctl"], "peers": self.peers(conn["room"])}
        if conn["sid"]:
            hello["sid"] = conn["sid"]
        await conn["ws"].send(json.dumps(hello, separators=(",", ":")))
        if conn["role"] == "viewer":
            join = (conn["room"], {"type": "viewer-join", "viewer": conn["id"], "sid": conn["sid"] or "",
                                   "ctl": conn["ctl"]})
            if self.hold_joins:
                # Gathered joins leave together, so the host reads them one right after the
                # other however far apart the viewers' processes got round to connecting.
                self.held_joins.append(join)
                if len(self.held_joins) < self.hold_joins:
                    return
                joins, self.held_joins, self.hold_joins = self.held_joins, [], 0
            else:
                joins = [join]
            for room, message in joins:
                await self.to_hosts(room, message)

    async def to_hosts(self, room, message):
        text = json.dumps(message, separators=(",", ":"))
        for c in list(self.conns.values()):
            if c["room"] == room and c["role"] == "host":
                try:
                    await c["ws"].send(text)
                except websockets.ConnectionClosed:
                    pass

    async def relay(self, sender, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        if not isinstance(message, dict):
            return
        message["from"] = sender["id"]
        message["fromRole"] = sender["role"]
        to = message.get("to")
        out = json.dumps(message, separators=(",", ":"))
        for c in list(self.conns.values()):
            if c is sender or c["room"] != sender["room"]:
                continue
            if sender["role"] == "host" and c["role"] == "viewer" and to in (None, c["id"]):
                pass
            elif sender["role"] != "host" and c["role"] == "host":
                pass
            else:
                continue
            try:
                await c["ws"].send(out)
            except websockets.ConnectionClosed:
                pass

    # ----- commands -----
    def conn(self, cmd):
        cid = cmd.get("conn")
        if cid is None:
            if not self.conns:
                raise KeyError("no open connection")
            cid = max(self.conns)
        return self.conns[cid]["ws"]

    async def command(self, cmd):
        op = cmd.get("op")
        if op == "handshake":
            self.policy = {k: v for k, v in cmd.items() if k not in ("op", "seq")}
        elif op == "send":
            await self.conn(cmd).send(cmd["text"])
        elif op == "send_json":
            await self.conn(cmd).send(json.dumps(cmd["message"], separators=(",", ":")))
        elif op == "binary":
            await self.conn(cmd).send(bytes.fromhex(cmd.get("hex", "")))
        elif op == "frame":
            payload = cmd["text"].encode() if "text" in cmd else cmd.get("fill", "a").encode() * cmd["length"]
            mask = os.urandom(4) if cmd.get("masked") else None
            self.conn(cmd).transport.write(frame_bytes(cmd.get("fin", True), cmd.get("opcode", 1), payload, mask))
        elif op == "raw":
            self.conn(cmd).transport.write(bytes.fromhex(cmd["hex"]))
        elif op == "ping":
            cid = cmd.get("conn") or max(self.conns)
            waiter = await self.conn(cmd).ping(cmd.get("data", "").encode())

            async def answered():
                try:
                    await waiter
                    emit({"event": "pong", "conn": cid})
                except Exception:
                    pass

            asyncio.ensure_future(answered())
        elif op == "close":
            ws = self.conn(cmd)
            if "code" in cmd:
                await ws.write_close_frame(Close(cmd["code"], cmd.get("reason", "")))
            else:
                await ws.write_close_frame(Close(1005, ""), b"")
        elif op == "drop":
            self.conn(cmd).transport.abort()
        elif op == "hold_joins":
            self.hold_joins = int(cmd["count"])
            self.held_joins = []
        elif op == "quit":
            raise SystemExit(0)
        else:
            raise KeyError("unknown op %r" % op)


def make_protocol(room):
    class Protocol(legacy_server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            return await room.process_request(self, path, headers)

        def select_subprotocol(self, client, server):
            return room.select_subprotocol(client)

    return Protocol


async def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true", help="serve wss with a fresh test CA")
    ap.add_argument("--cert-name", action="append", default=None,
                    help="name or address in the server certificate (repeatable)")
    ap.add_argument("--state-dir", default=None, help="where the test CA is written")
    ap.add_argument("--sid", default=None, help="session id the room announces")
    ap.add_argument("--no-relay", dest="relay", action="store_false",
                    help="no hello, joins or relaying: only what the script sends")
    args = ap.parse_args()

    room = Room(args)
    context = None
    ca_path = None
    if args.tls:
        scratch = None if args.state_dir else tempfile.TemporaryDirectory(prefix="vellmar-room-")
        directory = args.state_dir or scratch.name
        names = args.cert_name or ["localhost", "127.0.0.1", "::1"]
        ca_path, cert_path, key_path = make_certs(directory, names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path, key_path)

    server = await websockets.serve(room.serve, args.host, args.port, ssl=context,
                                    subprotocols=[SUBPROTOCOL], create_protocol=make_protocol(room),
                                    max_size=1 << 20, ping_interval=None, close_timeout=0.5)
    port = server.sockets[0].getsockname()[1]
    scheme = "wss" if args.tls else "ws"
    host = args.host if ":" not in args.host else "[%s]" % args.host
    emit({"event": "ready", "port": port, "url": "%s://%s:%d" % (scheme, host, port), "ca": ca_path})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break  # the test went away: end with it
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError as e:
            emit({"event": "error", "message": "bad command: %s" % e})
            continue
        try:
            await room.command(cmd)
            emit({"event": "done", "seq": cmd.get("seq")})
        except SystemExit:
            break
        except Exception as e:  # reported, the room stays up
            emit({"event": "error", "seq": cmd.get("seq"), "message": "%s: %s" % (type(e).__name__, e)})
    server.close()
    await server.wait_closed()
    if args.tls and scratch is not None:
        scratch.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
