#!/usr/bin/python3
"""A viewer of the GStreamer anchor (gst_peer.py): aiortc with one receive-only H.264 video
section, each picture decoded on its RTP marker bit and read for the painted time code
(testing/session/timecode_decoder.py), as the streamer's own aiortc viewer is.

stdout: {"offer": SDP} first; then, after the answer came on stdin as {"answer": SDP},
{"firstPictureMs": N} at its first picture; after --warmup and --seconds of samples one
report line {"firstPictureMs", "timecode": {...}} (with --until-told it receives until a
second line on stdin instead, and reports the RTP payload rate it received as "kbps").
"""
import argparse
import asyncio
import json
import os
import sys
import threading
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import h264 as aiortc_h264
from aiortc.rtcrtpsender import RTCRtpSender

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "session"))
from timecode_decoder import MarkerDecoder, h264_payload_types  # noqa: E402


def lines():
    """stdin lines as an asyncio queue, read on a thread that never holds up the exit."""
    loop, q = asyncio.get_running_loop(), asyncio.Queue()

    def read():
        for line in sys.stdin:
            loop.call_soon_threadsafe(q.put_nowait, line)
        loop.call_soon_threadsafe(q.put_nowait, "")
    threading.Thread(target=read, daemon=True).start()
    return q


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timecode", required=True)  # {"x","y","block","screenW","screenH"}
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--until-told", action="store_true")
    a = ap.parse_args()
    started = time.monotonic()
    decoder = MarkerDecoder.from_layout(json.loads(a.timecode))
    aiortc_h264.H264Decoder.decode = lambda self, encoded: []  # decoded once, on the marker bit
    report = {"firstPictureMs": None, "timecode": None, "kbps": None, "error": None}
    received = {"bytes": 0}
    first = asyncio.Event()
    # No ICE servers: aiortc's default is a public STUN server, looked up by name while
    # gathering; the peers meet on the namespaces' link alone.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver("video", direction="recvonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                               if c.mimeType == "video/H264" or c.mimeType == "video/rtx"])
    stdin = lines()
    try:
        await pc.setLocalDescription(await pc.createOffer())
        print(json.dumps({"offer": pc.localDescription.sdp}), flush=True)
        answer = json.loads(await asyncio.wait_for(stdin.get(), 90))
        await pc.setRemoteDescription(RTCSessionDescription(answer["answer"], "answer"))
        payload_types = h264_payload_types(answer["answer"])
        for receiver in pc.getReceivers():
            handle = receiver._handle_rtp_packet

            async def measured(packet, arrival_time_ms, handle=handle):
                received["bytes"] += len(packet.payload)
                if packet.payload_type in payload_types:
                    decoder.rtp(packet.payload, packet.marker, packet.sequence_number)
                if decoder.decoded and report["firstPictureMs"] is None:
                    report["firstPictureMs"] = int((time.monotonic() - started) * 1000)
                    first.set()
                return await handle(packet, arrival_time_ms)
            receiver._handle_rtp_packet = measured
        await asyncio.wait_for(first.wait(), 120)
        print(json.dumps({"firstPictureMs": report["firstPictureMs"]}), flush=True)
        if a.until_told:
            began, before = time.monotonic(), received["bytes"]
            await stdin.get()
            report["kbps"] = int((received["bytes"] - before) * 8 / 1000 / (time.monotonic() - began))
        else:
            await asyncio.sleep(a.warmup)
            decoder.reset()
            await asyncio.sleep(a.seconds)
            report["timecode"] = decoder.summary()
    except Exception as e:  # the report says what failed
        report["error"] = "%s: %s" % (type(e).__name__, e)
    await pc.close()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
