#!/usr/bin/python3
"""The anchor's far end: decodes an RTP H.264 stream (described by an SDP file) with ffmpeg,
reads the painted time code (testing/viewer-page/timecode.py) from each decoded frame as it
comes out of the decoder, and prints one JSON line {"p50":..,"p99":..,"n":..,"bad":..} in
milliseconds after --seconds of samples.

  anchor_reader.py --sdp FILE --x X --y Y --block B --seconds S
"""
import argparse
import json
import os
import subprocess
import sys
import time

BITS = 40


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sdp", required=True)
    ap.add_argument("--x", type=int, required=True)
    ap.add_argument("--y", type=int, required=True)
    ap.add_argument("--block", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--wait", type=float, default=30, help="longest wait for the first frame")
    a = ap.parse_args()
    w, h = BITS * a.block, a.block
    dec = subprocess.Popen(
        ["ffmpeg", "-loglevel", "fatal", "-protocol_whitelist", "file,udp,rtp", "-fflags", "nobuffer", "-flags",
         "low_delay", "-probesize", "32", "-analyzeduration", "0", "-i", a.sdp, "-vf",
         "crop=%d:%d:%d:%d" % (w, h, a.x, a.y), "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    samples, bad = [], 0
    first = None
    size = w * h
    start = time.monotonic()
    try:
        while True:
            frame = b""
            while len(frame) < size:
                chunk = dec.stdout.read(size - len(frame))
                if not chunk:
                    raise SystemExit("anchor_reader: the decoder ended")
                frame += chunk
            now_ms = int(time.time() * 1000)
            if first is None:
                first = time.monotonic()
            bits = [1 if frame[(h // 2) * w + i * a.block + a.block // 2] > 128 else 0 for i in range(BITS)]
            word = 0
            for b in bits:
                word = word * 2 + b
            value, check = word >> 8, word & 0xFF
            if (sum(value.to_bytes(4, "big")) & 0xFF) ^ 0xA5 != check:
                bad += 1
            else:
                ms = (now_ms - value) % (1 << 32)
                if ms < 10000:
                    samples.append(ms)
            if time.monotonic() - first >= a.seconds:
                break
            if first is None and time.monotonic() - start > a.wait:
                raise SystemExit("anchor_reader: no frame")
    finally:
        dec.kill()
        dec.wait()
    samples.sort()
    at = lambda p: samples[min(len(samples) - 1, int(p * len(samples)))] if samples else None  # noqa: E731
    print(json.dumps({"p50": at(0.5), "p99": at(0.99), "n": len(samples), "bad": bad}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
