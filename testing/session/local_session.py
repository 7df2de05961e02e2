"""Pieces of a live local session shared by the main job (testing/viewer-page/run.py): the
children it starts and ends cleanly, an X server with a window manager and something moving on
it, and the pointer read back from that server.
"""
import base64
import ctypes
import os
import signal
import subprocess

PY = "/usr/bin/python3"
# The general minute: how long anything waits for what a busy machine delivers late (a child's
# start, a line, a page, a peer's answer). A wait that runs out means the part is stuck, never
# that it was slow; a test asserts an order or a count, never how fast.
LATE = 60


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def tied():
    """A preexec_fn for subprocess.Popen: the child gets SIGKILL when the thread that starts it
    ends (this process, killed or not; prctl's parent-death signal follows the thread, so start
    children from a thread that lives as long as they should), and ends at once when that has
    already happened. Without it a run killed by SIGKILL (a test's time-out) leaves its children
    running. The signal survives exec, so an "ip netns exec" or "unshare" in front is covered."""
    parent = os.getpid()

    def tie():
        _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(127)
    return tie


class Children:
    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, preexec_fn=tied(), **kw)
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
