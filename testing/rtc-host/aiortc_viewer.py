#!/usr/bin/python3
"""A viewer on the Python WebRTC peer for the rtc-host interop tests.

stdout: {"type":"offer","sdp":...}, then {"type":"report",...} (JSON lines).
stdin:  {"type":"answer","sdp":...}, {"type":"candidate",...}, {"type":"finish"}; a finish may
  name counts the viewer waits for before it reports (at most the general minute), as the
  host's own counts of what it sent are only known once it stopped.

--mode channels: opens the five kavro-* channels and one with a wrong-case label, sends
  records both ways and checks the echoes byte for byte; reports after the checks and
  stays connected until "finish".
--mode media: receives video and audio, decodes them, sends one PLI after 15 decoded
  frames; after "finish" it reports once it decoded the finish's "frames" video frames and
  "audio_frames" audio frames.
--mode closing: opens "kavro-cursor" and "kavro-control", closes "kavro-cursor" once it is
  open, and reports the records that reach it on either channel once "kavro-control" has
  the finish's "control" records.
--mode h265: offers H.265 (which this peer cannot decode itself), keeps the video's RTP
  packets as they arrive and, once the last packets of the finish's "frames" frames came,
  decodes them with GStreamer.
"""
import argparse
import asyncio
import audioop
import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "session"))
from local_session import LATE, tied  # noqa: E402

from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpCodecParameters, RTCSessionDescription
from aiortc import codecs as aiortc_codecs
from aiortc import rtcrtpreceiver
from aiortc.codecs import opus as aiortc_opus
from aiortc.sdp import candidate_from_sdp
from av import AudioFrame


AUDIO = {"peak": 0}


def decode_any_duration(self, encoded_frame):
    """The stock decoder takes only 20 ms packets; the host sends 10 ms ones."""
    buf = aiortc_opus.ffi.new("int16_t[]", 5760 * 2)
    length = aiortc_opus.lib.opus_decode(
        self.decoder, encoded_frame.data, len(encoded_frame.data), buf, 5760, 0)
    if length <= 0:
        return []
    pcm = bytes(aiortc_opus.ffi.buffer(buf, length * 4))
    AUDIO["peak"] = max(AUDIO["peak"], audioop.max(pcm, 2))
    frame = AudioFrame(format="s16", layout="stereo", samples=length)
    frame.planes[0].update(pcm)
    frame.pts = encoded_frame.timestamp
    frame.sample_rate = 48000
    frame.time_base = aiortc_opus.TIME_BASE
    return [frame]


aiortc_opus.OpusDecoder.decode = decode_any_duration

H265_PT = 120
H265_PACKETS = []


def offer_h265():
    """Lets the peer offer H.265 and keeps those packets for GStreamer instead of decoding."""
    aiortc_codecs.CODECS["video"].insert(
        0, RTCRtpCodecParameters(mimeType="video/H265", clockRate=90000, payloadType=H265_PT))
    original = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet

    async def keep(self, packet, arrival_time_ms):
        if packet.payload_type == H265_PT:
            H265_PACKETS.append(packet.serialize())
            return
        await original(self, packet, arrival_time_ms)

    rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = keep


def decode_h265(width, height):
    """Frames GStreamer decodes from the kept packets at the given size (None: it failed)."""
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "video.rtp"), os.path.join(d, "video.yuv")
        with open(src, "wb") as f:
            for p in H265_PACKETS:
                f.write(struct.pack("!H", len(p)) + p)
        pipeline = [
            "gst-launch-1.0", "-q", "filesrc", "location=" + src, "!",
            "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H265,payload=%d" % H265_PT, "!",
            "rtpstreamdepay", "!", "rtph265depay", "!", "h265parse", "!", "avdec_h265", "!", "videoconvert", "!",
            "video/x-raw,format=I420,width=%d,height=%d" % (width, height), "!", "filesink", "location=" + dst]
        r = subprocess.run(pipeline, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=LATE,
                           preexec_fn=tied())
        if r.returncode != 0:
            sys.stderr.write(r.stderr.decode(errors="replace"))
            return None
        return os.path.getsize(dst) // (width * height * 3 // 2)

LABELS = ["kavro-input", "kavro-cursor", "kavro-control", "kavro-feedback", "kavro-meta"]
HELLO = '{"t":"hello-host","from":"rtc-host"}'


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def records(label):
    """The text records the viewer sends on a channel (deterministic, known to the test)."""
    big = "x" * 30000
    return ['{"t":"ping","ch":"%s","n":%d}' % (label, i) for i in range(5)] + [
        '{"t":"utf8","s":"\u00e9\u2713\U0001F600"}',
        '{"t":"big","s":"%s"}' % big,
    ]


async def lines(queue):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            await queue.put({"type": "eof"})
            return
        if line.strip():
            await queue.put(json.loads(line))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["channels", "media", "h265", "closing"], required=True)
    ap.add_argument("--wrong-fingerprint", action="store_true",
                    help="signal a fingerprint that is not this peer's certificate's")
    args = ap.parse_args()
    if args.mode == "h265":
        offer_h265()

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))  # no outside STUN server
    inbox = asyncio.Queue()
    # Held here: the loop keeps a task only weakly, and the pipe's reader waits for the next
    # line only weakly too, so a collection would end the task and the viewer would stop hearing
    # the test, its "finish" included.
    stdin = asyncio.ensure_future(lines(inbox))
    report = {"type": "report"}
    done = asyncio.Event()

    if args.mode == "closing":
        got = {"kavro-cursor": [], "kavro-control": []}
        cursor = pc.createDataChannel("kavro-cursor")
        control = pc.createDataChannel("kavro-control")
        cursor.on("open", lambda: cursor.close())
        cursor.on("message", lambda m: got["kavro-cursor"].append(m))
        control.on("message", lambda m: got["kavro-control"].append(m))
        report["received"] = got
    elif args.mode == "channels":
        channels = {label: pc.createDataChannel(label) for label in LABELS}
        pc.createDataChannel("kavro-CONTROL")  # differs only in case: unknown to the host
        received = {label: [] for label in LABELS}
        expected_echo = {label: records(label) for label in ("kavro-control", "kavro-feedback")}
        # A record over this viewer's max-message-size (65,536) cannot be echoed: the host
        # drops it and the records behind it still come back.
        too_big = '{"t":"too-big","s":"%s"}' % ("y" * 70000)
        after = '{"t":"after-too-big"}'
        expected_echo["kavro-control"] = expected_echo["kavro-control"] + [after]

        for label, ch in channels.items():
            def on_message(msg, label=label):
                received[label].append(msg)
                check()

            ch.on("message", on_message)

            def on_open(label=label, ch=channels[label]):
                if label == "kavro-input":
                    for r in records(label):
                        ch.send(r)
                    ch.send(bytes(range(16)))
                if label in expected_echo:
                    for r in records(label):
                        ch.send(r)
                if label == "kavro-control":
                    ch.send(too_big)
                    ch.send(after)

            ch.on("open", on_open)

        def check():
            ctl = received["kavro-control"]
            if not ctl or len(ctl) < 1 + len(expected_echo["kavro-control"]):
                return
            if len(received["kavro-feedback"]) < len(expected_echo["kavro-feedback"]):
                return
            if not received["kavro-meta"]:
                return
            report["hello_first"] = ctl[0] == HELLO
            report["control_echo_exact"] = ctl[1:] == expected_echo["kavro-control"]
            report["feedback_echo_exact"] = received["kavro-feedback"] == expected_echo["kavro-feedback"]
            meta = received["kavro-meta"][0]
            report["meta_binary_exact"] = isinstance(meta, bytes) and meta == bytes(range(256))
            done.set()
    else:
        pc.addTransceiver("video", direction="recvonly")
        pc.addTransceiver("audio", direction="recvonly")
        pc.createDataChannel("kavro-control")
        stats = {"frames": 0, "audio_frames": 0, "sizes": [], "pli_sent": False}

        @pc.on("track")
        def on_track(track):
            async def pump():
                while True:
                    try:
                        frame = await track.recv()
                    except Exception:
                        return
                    if track.kind == "video":
                        stats["frames"] += 1
                        if (frame.width, frame.height) not in stats["sizes"]:
                            stats["sizes"].append((frame.width, frame.height))
                        if stats["frames"] == 15 and not stats["pli_sent"]:
                            stats["pli_sent"] = True
                            ssrc = video_ssrc[0]
                            receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
                            await receiver._send_rtcp_pli(ssrc)
                    else:
                        stats["audio_frames"] += 1
                        stats["audio_samples"] = stats.get("audio_samples", 0) + frame.samples
                        stats["audio_peak"] = AUDIO["peak"]

            asyncio.ensure_future(pump())

    video_ssrc = [0]
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if args.wrong_fingerprint:
        sdp = re.sub(r"(a=fingerprint:sha-256 )([0-9A-F]{2})",
                     lambda m: m.group(1) + ("00" if m.group(2) != "00" else "11"), sdp)
    out({"type": "offer", "sdp": sdp})

    finishing = None  # the finish, once it came
    finished_by = None

    def counted():
        """Whether what the finish waits for is in (or the minute for it passed)."""
        if args.mode == "closing":
            have = {"control": len(got["kavro-control"])}
        elif args.mode == "h265":  # the marker bit ends each frame's last packet
            have = {"frames": sum(1 for p in H265_PACKETS if p[1] & 0x80)}
        else:
            have = {"frames": stats["frames"], "audio_frames": stats["audio_frames"]}
        return time.monotonic() > finished_by or all(n >= finishing.get(k, 0) for k, n in have.items())

    while True:
        try:
            msg = await asyncio.wait_for(inbox.get(), timeout=0.2)
        except asyncio.TimeoutError:
            msg = None
        if msg is not None:
            if msg["type"] == "answer":
                m = re.search(r"m=video.*?a=ssrc:(\d+) ", msg["sdp"], re.S)
                if m:
                    video_ssrc[0] = int(m.group(1))
                await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
            elif msg["type"] == "candidate":
                line = msg["candidate"]
                if line.startswith("candidate:"):
                    line = line[len("candidate:"):]
                c = candidate_from_sdp(line)
                c.sdpMid = msg.get("sdpMid")
                c.sdpMLineIndex = msg.get("sdpMLineIndex")
                await pc.addIceCandidate(c)
            elif msg["type"] in ("finish", "eof") and finishing is None:
                finishing = msg
                finished_by = time.monotonic() + LATE
        if args.mode == "closing":
            if finishing is not None and counted():
                out(report)
                break
        elif args.mode == "channels":
            if done.is_set() and "sent" not in report:
                report["sent"] = True
                out(report)
            if finishing is not None:
                break
        elif finishing is not None and counted():
            report.update(stats)
            if args.mode == "h265":
                report["rtp_packets"] = len(H265_PACKETS)
                report["h265_frames_320x240"] = decode_h265(320, 240)
            out(report)
            break
    stdin.cancel()
    await pc.close()


asyncio.run(main())
