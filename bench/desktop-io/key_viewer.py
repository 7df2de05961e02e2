#!/usr/bin/python3
"""A viewer on the Python WebRTC peer that types, for the input latency benchmark.

stdout: {"type":"offer","sdp":...}, then {"type":"report","sent":N} once it has typed.
stdin:  {"type":"answer","sdp":...}, {"type":"candidate",...}.
Once "kavro-input" is open it sends --count presses of "KeyA", each followed by its
release, one every --gap-ms; each record's "tsUs" is the monotonic clock (microseconds)
when it was handed to the channel, so the benchmark can time it against the X event.
"""
import argparse
import asyncio
import json
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# The host listens on loopback, which the ICE agent leaves out of its own candidates: it
# offers loopback only, so that nothing leaves the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--gap-ms", type=float, default=20)
    a = ap.parse_args()
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))  # no outside STUN server
    channel = pc.createDataChannel("kavro-input")
    opened = asyncio.Event()
    channel.on("open", opened.set)
    await pc.setLocalDescription(await pc.createOffer())
    out({"type": "offer", "sdp": pc.localDescription.sdp})

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def signalling():
        while True:
            line = await reader.readline()
            if not line:
                return
            msg = json.loads(line)
            if msg["type"] == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
            elif msg["type"] == "candidate":
                c = candidate_from_sdp(msg["candidate"].split(":", 1)[1])
                c.sdpMid = msg.get("sdpMid")
                c.sdpMLineIndex = msg.get("sdpMLineIndex")
                await pc.addIceCandidate(c)
    task = asyncio.ensure_future(signalling())
    await asyncio.wait_for(opened.wait(), 30)
    seq = 0
    for _ in range(a.count):
        for down in (True, False):
            seq += 1
            channel.send(json.dumps({"t": "k", "code": "KeyA", "down": down, "seq": seq,
                                     "tsUs": time.monotonic_ns() // 1000}, separators=(",", ":")))
            await asyncio.sleep(a.gap_ms / 2000)
    out({"type": "report", "sent": a.count})
    await asyncio.sleep(1)  # the last records still on their way
    task.cancel()
    await pc.close()


asyncio.run(main())
