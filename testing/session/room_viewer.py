#!/usr/bin/python3
"""A viewer that goes the whole road through the room, for the session's end-to-end tests.

It joins the room as a viewer, waits for "host-ready", offers (aiortc, H.264, the five
kavro-* channels), checks the answer's MAC over the host's DTLS fingerprint with the key it
derives from the session key, greets and leases with a token bound to its own DTLS
fingerprint (signed with the test's key), sends input, pings, decodes video from a key frame
on, reads frame meta records, then says "bye". One JSON report line on stdout at the end.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import re
import sys
import time

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABELS = ["kavro-input", "kavro-cursor", "kavro-control", "kavro-feedback", "kavro-meta"]


class SentAway(Exception):
    """The host ended this viewer, as a refusal run expects."""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def fingerprint_of(sdp):
    m = re.search(r"a=fingerprint:(\S+) ([0-9A-Fa-f:]+)", sdp)
    return m.group(1).lower() + " " + m.group(2).upper() if m else None


def answer_mac(session_key, sid, viewer, fp):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"vellmar-kavro viewer v1",
               info=viewer.encode()).derive(session_key)
    msg = b"vellmar-kavro host-fp v1\0" + sid.encode() + b"\0" + viewer.encode() + b"\0" + fp.encode()
    return b64url(hmac.new(key, msg, hashlib.sha256).digest())


def token(seed, claims):
    key = Ed25519PrivateKey.from_private_bytes(seed)
    signing = b64url(json.dumps({"alg": "EdDSA", "kid": "k1"}).encode()) + "." + \
        b64url(json.dumps(claims, separators=(",", ":")).encode())
    return signing + "." + b64url(key.sign(signing.encode()))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--viewer", default="v1")
    ap.add_argument("--sid", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--session-key", required=True)  # unpadded base64url
    ap.add_argument("--seed", required=True)  # hex of the token signing seed
    ap.add_argument("--now", type=int, required=True)  # the bundle's "now"
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=40)
    # "good"; "wrong-fp": a token bound to another fingerprint; "replay": the good token twice.
    ap.add_argument("--lease", default="good")
    a = ap.parse_args()
    report = {"byeReason": None, "hostReady": False, "macOk": False, "hello": None, "leaseOk": None, "pong": False,
              "frames": 0, "firstKey": None, "meta": 0, "error": None}
    started = time.monotonic()
    pc = RTCPeerConnection()
    channels = {label: pc.createDataChannel(label) for label in LABELS}
    pc.addTransceiver("video", direction="recvonly")
    got = {"hello": asyncio.Event(), "lease": asyncio.Event(), "pong": asyncio.Event(), "frames": asyncio.Event()}

    @channels["kavro-control"].on("message")
    def on_control(msg):
        rec = json.loads(msg)
        if rec.get("t") == "hello-host":
            report["hello"] = rec
            got["hello"].set()
        if rec.get("t") == "lease-ok":
            report["leaseOk"] = rec
            got["lease"].set()

    @channels["kavro-feedback"].on("message")
    def on_feedback(msg):
        rec = json.loads(msg)
        if rec.get("t") == "pong":
            report["pong"] = True
            got["pong"].set()

    @channels["kavro-meta"].on("message")
    def on_meta(msg):
        if isinstance(msg, bytes) and len(msg) == 48:
            report["meta"] += 1
            if report["firstKey"] is None:
                report["firstKey"] = bool(msg[3] & 1)

    @pc.on("track")
    def on_track(track):
        async def pull():
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                report["frames"] += 1
                if report["frames"] >= a.frames:
                    got["frames"].set()
        asyncio.ensure_future(pull())

    session_key = unb64url(a.session_key)
    try:
        async with websockets.connect(a.url, subprotocols=["vellmar.kavro.v1"]) as ws:
            async def wait_for(kind):
                while True:
                    m = json.loads(await ws.recv())
                    if m.get("type") == kind:
                        return m
                    if m.get("type") == "candidate" and pc.remoteDescription is not None:
                        c = candidate_from_sdp(m["candidate"].split(":", 1)[1])
                        c.sdpMid = m.get("sdpMid")
                        c.sdpMLineIndex = m.get("sdpMLineIndex")
                        await pc.addIceCandidate(c)

            await asyncio.wait_for(wait_for("host-ready"), 20)
            report["hostReady"] = True
            await pc.setLocalDescription(await pc.createOffer())
            my_fp = fingerprint_of(pc.localDescription.sdp)
            await ws.send(json.dumps({"type": "offer", "sdp": pc.localDescription.sdp}))
            answer = await asyncio.wait_for(wait_for("answer"), 20)
            host_fp = fingerprint_of(answer["sdp"])
            report["macOk"] = answer.get("mac") == answer_mac(session_key, a.sid, a.viewer, host_fp)
            await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
            reader = asyncio.ensure_future(wait_for("never"))
            await asyncio.wait_for(got["hello"].wait(), 20)
            seed = bytes.fromhex(a.seed)
            bound_to = "sha-256 " + ":".join(["00"] * 32) if a.lease == "wrong-fp" else my_fp
            lease = json.dumps({"t": "lease", "token": token(seed, {
                "iss": "vellmar-api", "aud": "kavro-host", "role": "viewer", "site": a.site,
                "machine": a.machine, "sid": a.sid, "viewer": a.viewer, "ctl": True, "fp": bound_to,
                "iat": a.now, "exp": a.now + 60, "jti": "jti-" + a.viewer})})
            channels["kavro-control"].send(lease)
            if a.lease != "good":
                if a.lease == "replay":
                    await asyncio.wait_for(got["lease"].wait(), 20)
                    channels["kavro-control"].send(lease)
                reader.cancel()
                bye = await asyncio.wait_for(wait_for("bye"), 20)
                report["byeReason"] = bye.get("reason")
                raise SentAway()
            await asyncio.wait_for(got["lease"].wait(), 20)
            channels["kavro-input"].send(json.dumps({"t": "m", "x": 0.25, "y": 0.75, "seq": 1, "tsUs": 1}))
            channels["kavro-feedback"].send(json.dumps({"t": "ping", "id": 1, "tUs": 5}))
            await asyncio.wait_for(got["pong"].wait(), 20)
            await asyncio.wait_for(got["frames"].wait(), max(1, a.seconds - (time.monotonic() - started)))
            await ws.send(json.dumps({"type": "bye"}))
            reader.cancel()
    except SentAway:
        pass  # as this run wanted
    except Exception as e:  # the report says what failed
        report["error"] = "%s: %s" % (type(e).__name__, e)
    await pc.close()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
