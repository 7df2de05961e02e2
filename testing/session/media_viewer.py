#!/usr/bin/python3
"""A viewer that joins through the room (as room_viewer.py does) and then takes orders, for
the session's media end-to-end tests: input records, clipboards both ways and the host's
sound, each checked by the test on the other side.

stdin (JSON lines, after "ready"):
  {"op":"input","records":[...]}         sends each record on "kavro-input", in order, with
                                         its "seq" and "tsUs"
  {"op":"clip","fmt":"text"|"png","seq":N,"data":<base64>}
                                         sends a "to-host" transfer in chunks of 16 KiB
  {"op":"listen"}                        forgets the sound decoded so far
  {"op":"analyse"}                       frequency and level of each channel since "listen"
  {"op":"frames"}                        the pictures decoded so far and the last one's size
  {"op":"bye"}                           says "bye" and ends
stdout (JSON lines): {"type":"ready"} once the lease is granted; {"type":"done","op":...}
after each order; {"type":"bye","reason":...} when the host sends this viewer away;
{"type":"ended","reason":...} for each "ended" record of the host (which never sends one: the tests
look for it); {"type":"clip","fmt","seq","data"} for each whole "to-viewer" transfer;
{"type":"audio",...} for "analyse"; {"type":"frames","count","width","height"} for "frames";
{"type":"report",...} last (with "error" when
something failed).
"""
import argparse
import asyncio
import base64
import json
import os
import sys
import threading
import time

import numpy
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus as aiortc_opus
from av import AudioFrame

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from room_viewer import LABELS, LATE, answer_mac, clock_now, fingerprint_of, next_message, room_arguments, token, unb64url  # noqa: E402

CHUNK = 16384

# Decoded sound (interleaved stereo int16 arrays) since the last "listen".
SOUND = {"pcm": [], "lock": threading.Lock()}


def decode_any_duration(self, encoded_frame):
    """The stock decoder takes only 20 ms packets; the host sends 10 ms ones. Keeps the PCM."""
    buf = aiortc_opus.ffi.new("int16_t[]", 5760 * 2)
    length = aiortc_opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data), buf, 5760, 0)
    if length <= 0:
        return []
    pcm = bytes(aiortc_opus.ffi.buffer(buf, length * 4))
    with SOUND["lock"]:
        SOUND["pcm"].append(numpy.frombuffer(pcm, dtype=numpy.int16).copy())
    frame = AudioFrame(format="s16", layout="stereo", samples=length)
    frame.planes[0].update(pcm)
    frame.pts = encoded_frame.timestamp
    frame.sample_rate = 48000
    frame.time_base = aiortc_opus.TIME_BASE
    return [frame]


aiortc_opus.OpusDecoder.decode = decode_any_duration


def analyse_channel(x):
    """Frequency and RMS over the longest run of sounding 10 ms frames (a loaded machine may
    leave silent gaps where late packets were dropped)."""
    frames = len(x) // 480
    best_start = best_len = start = run = 0
    for f in range(frames):
        if int(numpy.abs(x[f * 480:(f + 1) * 480].astype(numpy.int32)).max()) >= 1000:
            if run == 0:
                start = f
            run += 1
            if run > best_len:
                best_start, best_len = start, run
        else:
            run = 0
    seg = x[best_start * 480:(best_start + best_len) * 480].astype(numpy.float64)
    if len(seg) < 4800:
        return {"hz": 0, "rms": 0, "ms": len(seg) // 48}
    rms = float(numpy.sqrt(numpy.mean(seg * seg)))
    n = 1 << 19  # zero-padded: bins of 0.09 Hz
    spectrum = numpy.abs(numpy.fft.rfft(seg * numpy.hanning(len(seg)), n))
    hz = float(numpy.argmax(spectrum)) * 48000 / n
    return {"hz": round(hz, 1), "rms": round(rms, 1), "ms": len(seg) // 48}


def clip_records(fmt, seq, data):
    chunks = max(1, (len(data) + CHUNK - 1) // CHUNK)
    for i in range(chunks):
        part = data[i * CHUNK:(i + 1) * CHUNK]
        yield json.dumps({"t": "clip", "dir": "to-host", "fmt": fmt, "seq": seq, "chunk": i, "chunks": chunks,
                          "totalBytes": len(data), "data": base64.b64encode(part).decode()},
                         separators=(",", ":"))


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    ap = argparse.ArgumentParser()
    room_arguments(ap)
    a = ap.parse_args()
    report = {"type": "report", "error": None, "videoFrames": 0, "audioFrames": 0, "clips": 0}
    picture = {"size": None}  # the last decoded picture's width and height
    loop = asyncio.get_running_loop()
    orders = asyncio.Queue()

    def read_orders():
        for line in sys.stdin:
            if line.strip():
                loop.call_soon_threadsafe(orders.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(orders.put_nowait, {"op": "bye"})
    threading.Thread(target=read_orders, daemon=True).start()

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))  # no outside STUN server
    channels = {label: pc.createDataChannel(label) for label in LABELS}
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    got = {"hello": asyncio.Event(), "lease": asyncio.Event()}
    incoming = {}
    sent = {"input": 0}

    @channels["kavro-control"].on("message")
    def on_control(msg):
        rec = json.loads(msg)
        t = rec.get("t")
        if t == "hello-host":
            got["hello"].set()
        elif t == "lease-ok":
            got["lease"].set()
        elif t == "ended":
            out({"type": "ended", "reason": rec.get("reason")})
        elif t == "clip" and rec.get("dir") == "to-viewer":
            seq = rec["seq"]
            if rec["chunk"] == 0:
                incoming[seq] = b""
            if seq not in incoming:
                return
            incoming[seq] += base64.b64decode(rec["data"])
            if rec["chunk"] + 1 == rec["chunks"]:
                data = incoming.pop(seq)
                report["clips"] += 1
                out({"type": "clip", "fmt": rec["fmt"], "seq": seq, "totalBytes": rec["totalBytes"],
                     "data": base64.b64encode(data).decode()})

    @pc.on("track")
    def on_track(track):
        async def drain():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                report["videoFrames" if track.kind == "video" else "audioFrames"] += 1
                if track.kind == "video":
                    picture["size"] = (frame.width, frame.height)
        asyncio.ensure_future(drain())

    session_key = unb64url(a.session_key)
    try:
        async with websockets.connect(a.url, subprotocols=["vellmar.kavro.v1"]) as ws:
            async def wait_for(kind):
                return await next_message(ws, pc, kind)

            await asyncio.wait_for(wait_for("host-ready"), LATE)
            await pc.setLocalDescription(await pc.createOffer())
            my_fp = fingerprint_of(pc.localDescription.sdp)
            await ws.send(json.dumps({"type": "offer", "sdp": pc.localDescription.sdp}))
            answer = await asyncio.wait_for(wait_for("answer"), LATE)
            if answer.get("mac") != answer_mac(session_key, a.sid, a.viewer, fingerprint_of(answer["sdp"])):
                raise RuntimeError("the answer's MAC does not match")
            await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
            async def told_bye():
                bye = await wait_for("bye")
                out({"type": "bye", "reason": bye.get("reason")})
            reader = asyncio.ensure_future(told_bye())
            await asyncio.wait_for(got["hello"].wait(), LATE)
            now = clock_now(a)
            channels["kavro-control"].send(json.dumps({"t": "lease", "token": token(bytes.fromhex(a.seed), {
                "iss": "vellmar-api", "aud": "kavro-host", "role": "viewer", "site": a.site,
                "machine": a.machine, "sid": a.sid, "viewer": a.viewer, "ctl": True, "fp": my_fp,
                "iat": now, "exp": now + 60, "jti": "jti-" + a.viewer})}))
            await asyncio.wait_for(got["lease"].wait(), LATE)
            out({"type": "ready"})
            while True:
                order = await orders.get()
                op = order.get("op")
                if op == "bye":
                    break
                if op == "input":
                    for rec in order["records"]:
                        sent["input"] += 1
                        rec = dict(rec, seq=sent["input"], tsUs=int(time.monotonic() * 1e6))
                        channels["kavro-input"].send(json.dumps(rec, separators=(",", ":")))
                elif op == "clip":
                    for rec in clip_records(order["fmt"], order["seq"], base64.b64decode(order["data"])):
                        channels["kavro-control"].send(rec)
                elif op == "listen":
                    with SOUND["lock"]:
                        SOUND["pcm"] = []
                elif op == "analyse":
                    with SOUND["lock"]:
                        pcm = numpy.concatenate(SOUND["pcm"]) if SOUND["pcm"] else numpy.zeros(0, numpy.int16)
                    out({"type": "audio", "ms": len(pcm) // 96, "left": analyse_channel(pcm[0::2]),
                         "right": analyse_channel(pcm[1::2])})
                    continue
                elif op == "frames":
                    width, height = picture["size"] or (0, 0)
                    out({"type": "frames", "count": report["videoFrames"], "width": width, "height": height})
                    continue
                out({"type": "done", "op": op})
            await ws.send(json.dumps({"type": "bye"}))
            reader.cancel()
    except Exception as e:  # the report says what failed
        report["error"] = "%s: %s" % (type(e).__name__, e)
    await pc.close()
    out(report)


asyncio.run(main())
