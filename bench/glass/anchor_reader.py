#!/usr/bin/python3
"""The ffmpeg anchor's far end: takes its RTP H.264 stream on a loopback UDP port, decodes
each picture when its marker bit arrives and reads the painted time code from it
(testing/session/timecode_decoder.py, the same reader as for the streamer's own viewer), and
prints one JSON line with p50/p95/p99 in milliseconds and the counters never decoded after
--seconds of samples (the first --warmup seconds are left out).

  anchor_reader.py --port P --x X --y Y --block B --screen WxH --seconds S
"""
import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "session"))
from timecode_decoder import MarkerDecoder  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--x", type=int, required=True)
    ap.add_argument("--y", type=int, required=True)
    ap.add_argument("--block", type=int, default=16)
    ap.add_argument("--screen", default="1920x1080")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--wait", type=float, default=30, help="longest wait for the first picture")
    a = ap.parse_args()
    w, h = (int(v) for v in a.screen.split("x"))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", a.port))
    sock.settimeout(0.5)
    print(json.dumps({"listening": a.port}), flush=True)
    d = MarkerDecoder(a.x, a.y, a.block, w, h)
    start = time.monotonic()
    measuring_since = None
    while True:
        try:
            data = sock.recv(2048)
        except socket.timeout:
            data = None
        if data:
            d.packet(data)
        now = time.monotonic()
        if d.first_at is None:
            if now - start > a.wait:
                raise SystemExit("anchor_reader: no picture")
            continue
        if measuring_since is None and now - d.first_at >= a.warmup:
            d.reset()
            measuring_since = now
        if measuring_since is not None and now - measuring_since >= a.seconds:
            break
    summary = d.summary()
    summary["losses"] = d.losses()
    print(json.dumps(summary), flush=True)


if __name__ == "__main__":
    sys.exit(main())
