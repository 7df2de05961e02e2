#!/usr/bin/python3
"""Keeps an X screen moving for the benches: repaints a grid of random colours 30 times a
second over a rectangle (1500 blocks of 16 pixels a paint), content that keeps an encoder
at its ceiling.

  motion.py [--width W] [--height H] [--blocks N]      (DISPLAY from the environment)
"""
import argparse
import ctypes
import random
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--blocks", type=int, default=1500)
    a = ap.parse_args()
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x.XCreateGC.restype = ctypes.c_void_p
    x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2
    x.XFlush.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(None)
    root = x.XDefaultRootWindow(d)
    gc = x.XCreateGC(d, root, 0, None)
    while True:
        for _ in range(a.blocks):
            x.XSetForeground(d, gc, random.getrandbits(24))
            x.XFillRectangle(d, root, gc, random.randrange(0, a.width, 16), random.randrange(0, a.height, 16), 16, 16)
        x.XFlush(d)
        time.sleep(1 / 30)


if __name__ == "__main__":
    main()
