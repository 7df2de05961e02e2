#!/usr/bin/python3
"""A viewer that goes the whole road through the room, for the session's end-to-end tests.

It joins the room as a viewer, waits for "host-ready", offers (aiortc, H.264, the five
kavro-* channels), checks the answer's MAC over the host's DTLS fingerprint with the key it
derives from the session key, greets and leases with a token bound to its own DTLS
fingerprint (signed with the test's key), sends input, pings, decodes video from a key frame
on, reads frame meta records, then says "bye". One JSON report line on stdout at the end.

Options for the multi-viewer cases: --quality sends a "quality" record after the lease;
--hold keeps receiving that long after the first frames (or, with --until-told, until a line
on stdin, printing a progress line with the decoded size at least once a second while it
waits) and reports the decoded sizes and the received RTP payload rate; --restart-ice re-offers with fresh ICE credentials (an ICE restart as the host
sees it) and reports whether a MAC'd answer came back; --stay waits for the host's "bye"
instead of leaving; --codec names the video codecs to offer, in order ("h265", "h264" or
"h265,h264"; aiortc's own list when absent), and the report names the one the answer chose
and counts the H.265 packets by kind. --timecode (for the glass bench) decodes each picture
on its RTP marker bit instead of through aiortc's decoder and reads the painted time code
from it (timecode_decoder.py); after the frames it measures for the given seconds and
reports the figures as "timecode", and the time from its start to its first picture.
--feedback answers every frame meta record with picture feedback ("fb") as the viewer page
does: its arrival on this side's clock, the clock offset left at 0.
--tick prints {"progress": "hold", "frames", "meta"} every second of the hold: the pictures
decoded and the frame meta records received so far in it (a narrow link's test compares them).
--join-when-told prints {"progress": "ready to join"} once it is set up and joins the room
when a line comes on stdin, so that viewers started one after another join together.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import itertools
import json
import os
import re
import secrets
import struct
import sys
import threading
import time

import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h265  # noqa: E402
from local_session import LATE  # noqa: E402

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


def room_arguments(ap):
    """What every viewer here needs to join: the room, who it is, and the session's secrets."""
    ap.add_argument("--url", required=True)
    ap.add_argument("--viewer", default="v1")
    ap.add_argument("--sid", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--session-key", required=True)  # unpadded base64url
    ap.add_argument("--seed", required=True)  # hex of the token signing seed
    ap.add_argument("--now", type=int, required=True)  # the streamer's clock now (the bundle's "now" at its start)


STARTED = time.monotonic()


def clock_now(a):
    """The streamer's clock (seconds): --now moved on by the time since this viewer started, so
    that a token minted late on a loaded machine still has its minute."""
    return a.now + int(time.monotonic() - STARTED)


async def next_message(ws, pc, kind):
    """The next room message of this kind; candidates that come before it go to the peer."""
    while True:
        m = json.loads(await ws.recv())
        if m.get("type") == kind:
            return m
        if m.get("type") == "candidate" and pc.remoteDescription is not None:
            c = candidate_from_sdp(m["candidate"].split(":", 1)[1])
            c.sdpMid = m.get("sdpMid")
            c.sdpMLineIndex = m.get("sdpMLineIndex")
            await pc.addIceCandidate(c)


def video_codec_of(sdp):
    """The codec of the first payload type on the video line (what the answer chose)."""
    m = re.search(r"^m=video \S+ \S+ (\d+)", sdp, re.M)
    name = m and re.search(r"^a=rtpmap:%s ([^/\s]+)/" % m.group(1), sdp, re.M)
    return name.group(1) if name else None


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


def count_rtp_bytes(pc, counter):
    """aiortc's stats carry no byte counts: count the RTP payload as it arrives."""
    for receiver in pc.getReceivers():
        handle = receiver._handle_rtp_packet

        async def counted(packet, arrival_time_ms, handle=handle):
            counter["bytes"] += len(packet.payload)
            return await handle(packet, arrival_time_ms)
        receiver._handle_rtp_packet = counted


def decode_on_marker(pc, decoder, payload_types, on_picture):
    """Video packets go to the marker-bit decoder; aiortc's own decoder is switched off so
    the picture is decoded once, at the same point as the anchor's."""
    from aiortc.codecs import h264 as aiortc_h264
    aiortc_h264.H264Decoder.decode = lambda self, encoded: []
    for receiver in pc.getReceivers():
        if receiver.track is None or receiver.track.kind != "video":
            continue
        handle = receiver._handle_rtp_packet

        async def measured(packet, arrival_time_ms, handle=handle):
            before = decoder.decoded
            if packet.payload_type in payload_types:
                decoder.rtp(packet.payload, packet.marker, packet.sequence_number, packet.timestamp)
            if decoder.decoded != before:
                on_picture()
            return await handle(packet, arrival_time_ms)
        receiver._handle_rtp_packet = measured


def host_stages(decoder, metas):
    """Median milliseconds of each stage of a picture's way, from the host's frame meta records
    (capture, encoder output and loop pickup on the session clock) joined by RTP time with what
    the decoder saw. The host's clock and this one are not the same: a stage that crosses them
    is given above its least value in the run (the least is about the bare wire time)."""
    rows = [(s, metas[s["ts"]]) for s in decoder.stages if s["ts"] in metas]
    if not rows:
        return None

    def median(xs):
        xs = sorted(xs)
        return round(xs[len(xs) // 2], 2)

    def above_least(xs):
        least = min(xs)
        return median([x - least for x in xs])
    return {
        "pictures": len(rows),
        "paintToCapture": above_least([m[0] / 1000 - s["painted"] for s, m in rows]),
        "encode": median([(m[1] - m[0]) / 1000 for s, m in rows]),
        "outputToPickup": median([(m[2] - m[1]) / 1000 for s, m in rows]),
        "pickupToFirstPacket": above_least([s["first"] * 1000 - m[2] / 1000 for s, m in rows]),
        "firstPacketToMarker": median([(s["marker"] - s["first"]) * 1000 for s, m in rows]),
        "markerToDecoded": median([(s["decoded"] - s["marker"]) * 1000 for s, m in rows]),
        "total": median([s["ms"] for s, m in rows]),
    }


async def measure_timecode(decoder, layout, report, metas):
    await asyncio.sleep(layout.get("warmup", 2))
    decoder.reset()
    await asyncio.sleep(layout["seconds"])
    report["timecode"] = decoder.summary()
    report["timecode"]["stagesMs"] = host_stages(decoder, metas)
    report["timecode"]["losses"] = decoder.losses(metas)


def stdin_line():
    """An event set when a line (or the end) comes on stdin; read on a thread that never
    holds up the exit."""
    loop, told = asyncio.get_running_loop(), asyncio.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), loop.call_soon_threadsafe(told.set)),
                     daemon=True).start()
    return told


def fresh_ice(sdp):
    """The same offer with new ICE credentials: what an ICE restart looks like to the host."""
    ufrag, pwd = secrets.token_hex(4), secrets.token_hex(12)
    sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:" + ufrag, sdp)
    return re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:" + pwd, sdp)


async def renew_lease(send_lease):
    """Renews the lease well inside the minute of each token, each time with a fresh one, as a
    viewer that stays does: a hold that outlasts a busy machine's slow test is not dropped."""
    for n in itertools.count(2):
        await asyncio.sleep(20)
        send_lease("-%d" % n)


async def hold(a, pc, ws, reader, report, holding, session_key, wait_for, send_lease):
    """Keeps receiving for --hold seconds; the rate is what arrived over that time."""
    holding["on"] = True
    renewing = asyncio.ensure_future(renew_lease(send_lease))
    ticking = asyncio.ensure_future(tick(report)) if a.tick else None
    try:
        await hold_on(a, pc, ws, reader, report, holding, session_key, wait_for)
    finally:
        renewing.cancel()
        if ticking:
            ticking.cancel()


async def tick(report):
    while True:
        await asyncio.sleep(1)
        print(json.dumps({"progress": "hold", "frames": report["holdFrames"], "meta": report["holdMeta"]}), flush=True)


async def hold_on(a, pc, ws, reader, report, holding, session_key, wait_for):
    told = stdin_line() if a.until_told else asyncio.Event()
    began, before = time.monotonic(), holding["bytes"]
    if a.restart_ice is not None:
        await asyncio.sleep(a.restart_ice)
        reader.cancel()
        report["restartAt"] = time.monotonic()
        old_ufrag = re.search(r"a=ice-ufrag:(\S+)", pc.remoteDescription.sdp).group(1)
        await ws.send(json.dumps({"type": "offer", "sdp": fresh_ice(pc.localDescription.sdp)}))
        answer = await asyncio.wait_for(wait_for("answer"), LATE)
        host_fp = fingerprint_of(answer["sdp"])
        report["restartAnswer"] = answer.get("mac") == answer_mac(session_key, a.sid, a.viewer, host_fp)
        new_ufrag = re.search(r"a=ice-ufrag:(\S+)", answer["sdp"])
        report["restartUfragChanged"] = bool(new_ufrag) and new_ufrag.group(1) != old_ufrag
    try:
        await asyncio.wait_for(told.wait(), max(0.01, a.hold - (time.monotonic() - began)))
    except asyncio.TimeoutError:
        pass
    holding["on"] = False
    report["holdKbps"] = int((holding["bytes"] - before) * 8 / 1000 / (time.monotonic() - began))


async def main():
    ap = argparse.ArgumentParser()
    room_arguments(ap)
    ap.add_argument("--frames", type=int, default=10)
    # How long after its start it waits for its frames: at least the general minute from the pong.
    ap.add_argument("--seconds", type=float, default=0)
    # "good"; "wrong-fp": a token bound to another fingerprint; "replay": the good token twice.
    ap.add_argument("--lease", default="good")
    ap.add_argument("--quality", default=None)  # the "quality" record's JSON, without "t"
    ap.add_argument("--hold", type=float, default=0)
    ap.add_argument("--until-told", action="store_true")
    ap.add_argument("--tick", action="store_true")
    ap.add_argument("--feedback", action="store_true")
    ap.add_argument("--restart-ice", type=float, default=None)  # seconds into the hold
    ap.add_argument("--stay", type=float, default=0)  # seconds to wait for the host's "bye"
    ap.add_argument("--codec", default=None)  # video codecs to offer, in order: "h265,h264"
    # Seconds to wait for the host's "bye" after the answer, with nothing else done: the offer
    # names a host candidate on 127.0.0.1 ahead of its own, as a viewer elsewhere may claim.
    ap.add_argument("--claim-loopback", type=float, default=None)
    ap.add_argument("--join-when-told", action="store_true")
    # {"x","y","block","screenW","screenH","seconds","warmup"}: the painted time code to read
    ap.add_argument("--timecode", default=None)
    a = ap.parse_args()
    report = {"byeReason": None, "hostReady": False, "macOk": False, "hello": None, "leaseOk": None, "pong": False,
              "frames": 0, "firstKey": None, "meta": 0, "error": None, "sizes": [], "holdFrames": 0, "holdMeta": 0,
              "holdKbps": None, "restartAnswer": None, "restartUfragChanged": None,
              "restartAt": None, "lastFrameAt": None, "codec": None}
    started = time.monotonic()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))  # no outside STUN server
    channels = {label: pc.createDataChannel(label) for label in LABELS}
    video = pc.addTransceiver("video", direction="recvonly")
    if a.codec:
        h265.offer_codecs(video, a.codec.split(","))
    holding = {"on": False, "bytes": 0, "shown": 0}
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

    metas = {}  # RTP time -> capture, output, pickup (session clock, us)

    @channels["kavro-meta"].on("message")
    def on_meta(msg):
        if isinstance(msg, bytes) and len(msg) == 48:
            report["meta"] += 1
            if holding["on"]:
                report["holdMeta"] += 1
            if a.feedback:
                t = int(time.monotonic() * 1e6)
                channels["kavro-feedback"].send(json.dumps({
                    "t": "fb", "frameId": struct.unpack_from("<I", msg, 8)[0], "tArrivalUs": t, "tDecodeUs": t,
                    "tPresentUs": t, "clockOffsetUs": 0}))
            if a.timecode:
                rtp = struct.unpack_from("<I", msg, 12)[0]
                metas[rtp] = struct.unpack_from("<QQQ", msg, 24)
            if report["firstKey"] is None:
                report["firstKey"] = bool(msg[3] & 1)

    @pc.on("track")
    def on_track(track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                report["frames"] += 1
                report["lastFrameAt"] = time.monotonic()  # CLOCK_MONOTONIC: comparable across viewers
                if holding["on"]:
                    report["holdFrames"] += 1
                size = "%dx%d" % (frame.width, frame.height)
                changed = not report["sizes"] or report["sizes"][-1][0] != size
                if changed:
                    report["sizes"].append([size, 0])
                if a.until_told and (changed or report["lastFrameAt"] - holding["shown"] >= 1):
                    holding["shown"] = report["lastFrameAt"]
                    print(json.dumps({"progress": "frame", "size": size, "at": holding["shown"]}), flush=True)
                report["sizes"][-1][1] += 1
                if report["frames"] >= a.frames:
                    got["frames"].set()
        asyncio.ensure_future(pull())

    session_key = unb64url(a.session_key)
    if a.join_when_told:
        print(json.dumps({"progress": "ready to join"}), flush=True)
        await stdin_line().wait()
    try:
        async with websockets.connect(a.url, subprotocols=["vellmar.kavro.v1"]) as ws:
            async def wait_for(kind):
                return await next_message(ws, pc, kind)

            await asyncio.wait_for(wait_for("host-ready"), LATE)
            report["hostReady"] = True
            await pc.setLocalDescription(await pc.createOffer())
            my_fp = fingerprint_of(pc.localDescription.sdp)
            offer = pc.localDescription.sdp
            if a.claim_loopback is not None:
                at = offer.index("a=candidate:")
                offer = offer[:at] + "a=candidate:99 1 udp 2130706431 127.0.0.1 40000 typ host\r\n" + offer[at:]
            offered = time.monotonic()
            await ws.send(json.dumps({"type": "offer", "sdp": offer}))
            answer = await asyncio.wait_for(wait_for("answer"), LATE)
            host_fp = fingerprint_of(answer["sdp"])
            report["macOk"] = answer.get("mac") == answer_mac(session_key, a.sid, a.viewer, host_fp)
            report["codec"] = video_codec_of(answer["sdp"])
            await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
            if a.claim_loopback is not None:
                bye = await asyncio.wait_for(wait_for("bye"), a.claim_loopback)
                report["byeReason"] = bye.get("reason")
                report["byeAfter"] = time.monotonic() - offered
                raise SentAway()
            count_rtp_bytes(pc, holding)
            timecode = None
            if a.timecode:
                from timecode_decoder import MarkerDecoder, h264_payload_types
                layout = json.loads(a.timecode)
                timecode = MarkerDecoder.from_layout(layout)

                def on_picture():
                    if report.get("firstPictureMs") is None:
                        report["firstPictureMs"] = int((time.monotonic() - started) * 1000)
                    report["frames"] = timecode.decoded
                    if timecode.decoded >= a.frames:
                        got["frames"].set()
                decode_on_marker(pc, timecode, h264_payload_types(answer["sdp"]), on_picture)
            reader = asyncio.ensure_future(wait_for("never"))
            await asyncio.wait_for(got["hello"].wait(), LATE)
            seed = bytes.fromhex(a.seed)
            bound_to = "sha-256 " + ":".join(["00"] * 32) if a.lease == "wrong-fp" else my_fp

            def lease_record(jti_suffix=""):
                now = clock_now(a)
                return json.dumps({"t": "lease", "token": token(seed, {
                    "iss": "vellmar-api", "aud": "kavro-host", "role": "viewer", "site": a.site,
                    "machine": a.machine, "sid": a.sid, "viewer": a.viewer, "ctl": True, "fp": bound_to,
                    "iat": now, "exp": now + 60, "jti": "jti-" + a.viewer + jti_suffix})})
            lease = lease_record()
            channels["kavro-control"].send(lease)
            if a.lease != "good":
                if a.lease == "replay":
                    await asyncio.wait_for(got["lease"].wait(), LATE)
                    channels["kavro-control"].send(lease)
                reader.cancel()
                bye = await asyncio.wait_for(wait_for("bye"), LATE)
                report["byeReason"] = bye.get("reason")
                raise SentAway()
            await asyncio.wait_for(got["lease"].wait(), LATE)
            channels["kavro-input"].send(json.dumps({"t": "m", "x": 0.25, "y": 0.75, "seq": 1, "tsUs": 1}))
            channels["kavro-feedback"].send(json.dumps({"t": "ping", "id": 1, "tUs": 5}))
            await asyncio.wait_for(got["pong"].wait(), LATE)
            if a.quality:
                channels["kavro-control"].send(json.dumps(dict({"t": "quality"}, **json.loads(a.quality))))
            await asyncio.wait_for(got["frames"].wait(), max(LATE, a.seconds - (time.monotonic() - started)))
            if timecode:
                await measure_timecode(timecode, layout, report, metas)
            if a.hold > 0:
                await hold(a, pc, ws, reader, report, holding, session_key, wait_for,
                           lambda suffix: channels["kavro-control"].send(lease_record(suffix)))
            if a.stay > 0:
                reader.cancel()
                bye = await asyncio.wait_for(wait_for("bye"), a.stay)
                report["byeReason"] = bye.get("reason")
                raise SentAway()
            await ws.send(json.dumps({"type": "bye"}))
            reader.cancel()
            # The peer closes below: give the room a moment to pass the bye on first, or the host
            # may see the closed peer before it and end the viewer as timed out.
            await asyncio.sleep(1)
    except SentAway:
        pass  # as this run wanted
    except Exception as e:  # the report says what failed
        report["error"] = "%s: %s" % (type(e).__name__, e)
    await pc.close()
    report["h265Packets"] = h265.PACKETS
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
