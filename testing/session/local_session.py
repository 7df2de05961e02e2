#!/usr/bin/python3
"""A live local session: Xvfb with a window manager and something moving on it (unless
DISPLAY is given), the loopback room of testing/room, a token issuer with freshly made
keys, and `vellmar-kavro run` with a generated bundle.

Without --check it runs until Ctrl-C and prints where the room is and how to mint viewer
tokens. With --check an aiortc viewer in a network namespace of its own joins through the
room, decodes frames, sends input and leaves; one summary line is printed and the exit
status is 0 only when all of it held. Either way the end is clean: a "kill" line, the
streamer's "exiting", and every child gone.
"""
import argparse
import base64
import ctypes
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = "/usr/bin/python3"
SID, SITE, MACHINE = "local-1", "local_site", "local-mac"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Children:
    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


MOVER = r"""
import ctypes, time, math
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 10, 10, 160, 120, 2, 0, 0x3366cc)
x.XMapWindow(d, w)
t = 0.0
while True:
    x.XMoveWindow(d, w, int(400 + 300 * math.cos(t)), int(250 + 180 * math.sin(t)))
    x.XFlush(d)
    t += 0.05
    time.sleep(1 / 30)
"""


def pointer(display):
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    d = x.XOpenDisplay(display.encode())
    if not d:
        return None
    r, c = ctypes.c_ulong(), ctypes.c_ulong()
    rx, ry, wx, wy, m = (ctypes.c_int() for _ in range(5))
    x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x.XQueryPointer(d, x.XDefaultRootWindow(d), ctypes.byref(r), ctypes.byref(c), ctypes.byref(rx),
                    ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(m))
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay(d)
    return rx.value, ry.value


def start_display(kids, width, height):
    r, w = os.pipe()
    kids.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
                # The viewer repeats held keys itself; the server's own repeat would double them.
                "-r"],
               pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    display = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    kids.start(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kids.start([PY, "-c", MOVER], env=env)
    return display


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--bin", default=os.path.join(TOP, "build", "bin", "vellmar-kavro"))
    a = ap.parse_args()
    kids = Children()
    work = tempfile.mkdtemp(prefix="vellmar-run-")
    netns = "vellmar-run-%d" % os.getpid()
    veth = "vrun%d" % (os.getpid() % 100000)
    ok = False
    try:
        display = os.environ.get("DISPLAY") or start_display(kids, 1280, 720)
        room_host = "127.0.0.1"
        if a.check:
            # The viewer lives in a namespace of its own: a viewer on this machine is sent away.
            subprocess.run(["ip", "netns", "add", netns], check=True)
            subprocess.run(["ip", "link", "add", veth, "type", "veth", "peer", "name", veth + "v", "netns", netns], check=True)
            subprocess.run(["ip", "addr", "add", "198.51.100.1/24", "dev", veth], check=True)
            subprocess.run(["ip", "link", "set", veth, "up"], check=True)
            subprocess.run(["ip", "netns", "exec", netns, "ip", "addr", "add", "198.51.100.2/24", "dev", veth + "v"], check=True)
            subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", veth + "v", "up"], check=True)
            subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
            room_host = "198.51.100.1"
        room = kids.start([PY, os.path.join(TOP, "testing", "room", "room_server.py"), "--host", room_host, "--sid", SID],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(room.stdout.readline())
        threading.Thread(target=lambda: [None for _ in room.stdout], daemon=True).start()
        room_url = "%s/v1/room/%s/%s" % (ready["url"], SITE, MACHINE)

        seed = secrets.token_bytes(32)
        issuer = Ed25519PrivateKey.from_private_bytes(seed)
        public = issuer.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        session_key = b64url(secrets.token_bytes(32))
        now = int(time.time())
        bundle = {"protocolVersion": 1, "agentVersion": "4.1.24", "sid": SID, "site": SITE, "machine": MACHINE,
                  "now": now, "streamerEpoch": 1, "signalUrl": room_url, "hostToken": "local-host-token",
                  "jwtKeys": [{"kid": "k1", "alg": "EdDSA", "key": b64url(public)}], "sessionKey": session_key,
                  "iceServers": [], "enablement": {"membersMayWatch": True, "maxViewers": 4, "leaseSeconds": 300,
                                                    "sessionCapSeconds": 86400},
                  "indicator": "banner", "ctl": True}
        env = dict(os.environ, DISPLAY=display, VELLMAR_DATA_ROOT=work)
        kavro = kids.start([a.bin, "run"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        kavro.stdin.write(json.dumps(bundle) + "\n")
        kavro.stdin.flush()
        events = []
        got_ready = threading.Event()
        exited = threading.Event()

        def read_events():
            for line in kavro.stdout:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                events.append(ev)
                if ev.get("type") == "ready":
                    got_ready.set()
                if ev.get("type") == "exiting":
                    exited.set()
                if not a.check and ev.get("type") != "status":
                    print("event:", line.strip(), flush=True)
            exited.set()
        threading.Thread(target=read_events, daemon=True).start()
        if not got_ready.wait(60):
            try:
                with open(os.path.join(work, "logs", "kavro", "kavro.log")) as f:
                    sys.stderr.write(f.read()[-2000:])
            except OSError:
                pass
            raise SystemExit("the streamer did not get ready")

        if not a.check:
            # The issuer's seed stays in a file only this user can read, never on the screen.
            seed_file = os.path.join(work, "issuer-seed.hex")
            fd = os.open(seed_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(seed.hex() + "\n")
            print("live session on %s: room %s (sid %s); viewer tokens are signed (kid k1) with the seed in %s"
                  % (display, room_url, SID, seed_file), flush=True)
            print("Ctrl-C ends the session", flush=True)
            try:
                while not exited.is_set():
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
        else:
            viewer = subprocess.run(
                ["ip", "netns", "exec", netns, PY, os.path.join(TOP, "testing", "session", "room_viewer.py"),
                 "--url", room_url + "?role=viewer&viewer=check", "--viewer", "check", "--sid", SID, "--site", SITE,
                 "--machine", MACHINE, "--session-key", session_key, "--seed", seed.hex(), "--now", str(now),
                 "--frames", "60"], capture_output=True, text=True, timeout=120)
            report = json.loads(viewer.stdout.strip().splitlines()[-1]) if viewer.stdout.strip() else {"error": viewer.stderr[-300:]}
            width, height = 1280, 720
            at = pointer(display)
            want = (round(0.25 * (width - 1)), round(0.75 * (height - 1)))
            input_ok = at is not None and abs(at[0] - want[0]) <= 1 and abs(at[1] - want[1]) <= 1
            ok = (report.get("error") is None and report.get("macOk") and report.get("leaseOk") is not None
                  and report.get("pong") and report.get("frames", 0) >= 60 and report.get("firstKey") and input_ok)
            print("check: %s; frames decoded %d, meta records %d, answer mac %s, lease %s, input delivered %s, "
                  "glass-to-glass not measured%s"
                  % ("ok" if ok else "FAILED", report.get("frames", 0), report.get("meta", 0),
                     "ok" if report.get("macOk") else "bad", "ok" if report.get("leaseOk") else "refused",
                     "yes" if input_ok else "no", "" if report.get("error") is None else "; " + report["error"]),
                  flush=True)
        if kavro.poll() is None:
            kavro.stdin.write('{"type":"kill"}\n')
            kavro.stdin.flush()
        exited.wait(20)
        code = kavro.wait(20)
        ends = [e for e in events if e.get("type") == "exiting"]
        if not a.check:
            print("the streamer ended: %s" % (json.dumps(ends[-1]) if ends else "exit %d" % code), flush=True)
        ok = ok and code == 0 and bool(ends) and ends[-1].get("code") == 0
    finally:
        kids.stop_all()
        if a.check:
            subprocess.run(["ip", "link", "del", veth], stderr=subprocess.DEVNULL)
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", work])
    return 0 if (ok or not a.check) else 1


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
