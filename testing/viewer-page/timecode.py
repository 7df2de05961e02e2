#!/usr/bin/python3
"""Paints a time code on an X screen at 59.94 Hz: a row of 40 black/white blocks, the paint
time (wall clock, milliseconds, low 32 bits, most significant bit first) then an 8-bit check
(sum of the four bytes, xor 0xA5). Each paint is one PutImage request on the root window
drawn over every window, so a frame shows either the old code or the new one, never half.

  timecode.py --x X --y Y --block PIXELS      (DISPLAY from the environment)

The viewer page reads it back from decoded frames and compares it with the time it shows
the frame: glass-to-glass latency on one machine's clock.
"""
import argparse
import ctypes
import os
import struct
import time

BITS = 40
PERIOD = 1001 / 60000  # 59.94 Hz: never in step with a 60 Hz capture


def code(ms):
    value = ms & 0xFFFFFFFF
    check = (sum(struct.pack(">I", value)) & 0xFF) ^ 0xA5
    word = (value << 8) | check
    return [(word >> (BITS - 1 - i)) & 1 for i in range(BITS)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--x", type=int, required=True)
    ap.add_argument("--y", type=int, required=True)
    ap.add_argument("--block", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=0)
    a = ap.parse_args()
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    vp, ul = ctypes.c_void_p, ctypes.c_ulong
    x.XOpenDisplay.restype = vp
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultScreen.argtypes = [vp]
    x.XRootWindow.argtypes = [vp, ctypes.c_int]
    x.XRootWindow.restype = ul
    x.XDefaultVisual.argtypes = [vp, ctypes.c_int]
    x.XDefaultVisual.restype = vp
    x.XDefaultDepth.argtypes = [vp, ctypes.c_int]
    x.XDefaultGC.argtypes = [vp, ctypes.c_int]
    x.XDefaultGC.restype = vp
    x.XSetSubwindowMode.argtypes = [vp, vp, ctypes.c_int]
    x.XCreateImage.argtypes = [vp, vp, ctypes.c_uint, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x.XCreateImage.restype = vp
    x.XPutImage.argtypes = [vp, ul, vp, vp, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint]
    x.XSync.argtypes = [vp, ctypes.c_int]
    d = x.XOpenDisplay(os.environ.get("DISPLAY", "").encode())
    if not d:
        raise SystemExit("timecode: no display")
    screen = x.XDefaultScreen(d)
    root = x.XRootWindow(d, screen)
    gc = x.XDefaultGC(d, screen)
    x.XSetSubwindowMode(d, gc, 1)  # IncludeInferiors: over the windows too
    width, height = BITS * a.block, a.block
    pixels = ctypes.create_string_buffer(width * height * 4)
    image = x.XCreateImage(d, x.XDefaultVisual(d, screen), x.XDefaultDepth(d, screen), 2, 0, pixels, width, height,
                           32, width * 4)
    white, black = b"\xff\xff\xff\x00" * a.block, b"\x00\x00\x00\x00" * a.block
    start = time.monotonic()
    n = 0
    while not a.seconds or time.monotonic() - start < a.seconds:
        ms = int(time.time() * 1000)
        row = b"".join(white if bit else black for bit in code(ms))
        ctypes.memmove(pixels, row * height, len(row) * height)
        x.XPutImage(d, root, gc, image, 0, 0, a.x, a.y, width, height)
        x.XSync(d, 0)
        n += 1
        delay = start + n * PERIOD - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -1:
            start, n = time.monotonic(), 0  # far behind (a stalled machine): start the beat again


if __name__ == "__main__":
    main()
