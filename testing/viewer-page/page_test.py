#!/usr/bin/python3
"""The viewer page as a newcomer uses it, driven headless in Chromium (testing/browser/session_viewer.js).

  page_test.py joins   a room of testing/room with a scripted host that refuses the page's first
                       join as "join_too_soon": the page joins again, after the spacing that
                       refusal implies. No streamer.
  page_test.py live    the main job (run.py) with its real streamer: the host's pointer, moved
                       on the host, is drawn on the page where it is (a screenshot of it goes to
                       --artifacts); a character without a key code is not sent and the page
                       says so; text goes to the host's clipboard from the page's clipboard panel
                       and the host's comes back into it; the room server dies under a live
                       picture: run.py says so and starts it again, the page stays live and a
                       second viewer joins through the room that came back; a refused lease
                       clears "lease ok / control yes".
  page_test.py check   scripts/run --check (run.py): the host's pointer drawn, and a tone played
                       on the host heard on the page at its pitch.
Each wait has the general minute for what a busy machine delivers late; the checks are orders
and values, never durations (but for the lower bound of the join spacing)."""
import argparse
import asyncio
import ctypes
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "testing", "session"))
from local_session import LATE, Children  # noqa: E402
PY = "/usr/bin/python3"
BIN = os.path.join(os.environ.get("VELLMAR_BIN_DIR", os.path.join(TOP, "build", "bin")), "vellmar-kavro")
DRIVER = os.path.join(TOP, "testing", "browser", "session_viewer.js")


class Lines:
    """A child's output lines, read on a thread of their own."""

    def __init__(self, stream, parse=False):
        self.lines, self.cond, self.parse = [], threading.Condition(), parse
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            if self.parse:
                try:
                    line = json.loads(line)
                except ValueError:
                    continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait(self, pred, limit=LATE, since=0):
        with self.cond:
            self.cond.wait_for(lambda: any(l is None or pred(l) for l in self.lines[since:]), limit)
            return next((l for l in self.lines[since:] if l is not None and pred(l)), None)

    def text(self):
        with self.cond:
            return "\n".join(l if isinstance(l, str) else json.dumps(l) for l in self.lines if l is not None)


class Viewer:
    """One headless page, driven command by command."""

    def __init__(self, kids, url, viewer):
        self.proc = kids.start(["/usr/bin/node", DRIVER, url, "--viewer", viewer], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout, parse=True)
        self.err = Lines(self.proc.stderr)
        self.next = 0

    def __call__(self, cmd, limit=LATE + 10):
        self.next += 1
        n = self.next
        self.proc.stdin.write(json.dumps(dict(cmd, id=n)) + "\n")
        self.proc.stdin.flush()
        answer = self.out.wait(lambda l: l.get("id") == n, limit)
        if answer is None or answer["type"] == "error":
            raise AssertionError("%s: %s\n--- page:\n%s" % (cmd["type"], answer and answer.get("message"),
                                                             self.err.text()[-3000:]))
        return answer

    def report(self):
        return self({"type": "report"})

    def js(self, expr):
        return self({"type": "eval", "js": expr}).get("value")

    def until(self, pred, what, limit=LATE):
        end = time.monotonic() + limit
        while True:
            rep = self.report()
            if pred(rep):
                return rep
            if time.monotonic() > end:
                raise AssertionError("ran out waiting for %s; the page's report: %s" % (what, json.dumps(rep)[:2000]))
            time.sleep(0.2)

    def finish(self):
        try:
            self.proc.stdin.write('{"type":"finish"}\n')
            self.proc.stdin.close()
        except OSError:
            pass


# ----- joins: a scripted host that refuses the first join as too soon -----

async def refusing_host(room_url, joins):
    import websockets
    async with websockets.connect(room_url + "?role=host", subprotocols=["vellmar.kavro.v1"]) as ws:
        async for text in ws:
            m = json.loads(text)
            if m.get("type") != "viewer-join":
                continue
            joins.append((time.monotonic(), m["viewer"]))
            if len(joins) == 1:
                await ws.send(json.dumps({"type": "bye", "to": m["viewer"], "reason": "join_too_soon"}))
                joins.append((time.monotonic(), "bye sent"))
            else:
                return


def joins_test(kids):
    room = kids.start([PY, os.path.join(TOP, "testing", "room", "room_server.py"), "--sid", "sess-1"],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    room_url = json.loads(room.stdout.readline())["url"] + "/v1/room/site_a/mac-01"
    pages = kids.start([PY, os.path.join(HERE, "serve.py")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pages.stdin.write(json.dumps({"room": room_url, "sid": "sess-1", "site": "site_a", "machine": "mac-01",
                                  "sessionKey": "A" * 43, "seed": "00" * 32, "now": int(time.time()), "ctl": True,
                                  "iceServers": [], "timecode": None}) + "\n")
    pages.stdin.flush()
    url = json.loads(pages.stdout.readline())["url"]
    joins = []
    def hosting():
        try:
            asyncio.run(asyncio.wait_for(refusing_host(room_url, joins), 2 * LATE))
        except Exception as e:  # the room gone at the test's end: the joins it saw tell
            joins.append((time.monotonic(), "host: %s" % e))
    host = threading.Thread(target=hosting, daemon=True)
    host.start()
    time.sleep(0.5)  # the host is in the room before the page comes
    v = Viewer(kids, url, "v1")
    try:
        states = v.out
        assert states.wait(lambda l: l.get("state") == "joining again: join_too_soon"), \
            "the page did not take the refusal as a reason to join again: " + states.text()
        host.join(2 * LATE)
        assert len(joins) == 3 and joins[2][1] == "v1", "no second join: %s\n%s" % (joins, states.text())
        # The host admits one join every two seconds from the last it admitted: the page waits
        # at least that long after the refusal.
        assert joins[2][0] - joins[1][0] >= 2.0, "joined again too soon: %s" % joins
        print("joins: refused as join_too_soon, joined again %.1f s later" % (joins[2][0] - joins[1][0]))
    finally:
        v.finish()


# ----- live: the main job with its streamer -----

def warp(display, x, y):
    """Moves the host's pointer on the host itself (not through a viewer)."""
    xl = ctypes.cdll.LoadLibrary("libX11.so.6")
    xl.XOpenDisplay.restype = ctypes.c_void_p
    xl.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xl.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xl.XDefaultRootWindow.restype = ctypes.c_ulong
    xl.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
    xl.XFlush.argtypes = [ctypes.c_void_p]
    xl.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = xl.XOpenDisplay(display.encode())
    xl.XWarpPointer(d, 0, xl.XDefaultRootWindow(d), 0, 0, 0, 0, x, y)
    xl.XFlush(d)
    xl.XCloseDisplay(d)


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def live_test(kids, artifacts):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER")}
    run = kids.start([PY, os.path.join(HERE, "run.py"), "--bin", BIN], stdout=subprocess.PIPE, text=True, env=env)
    said = Lines(run.stdout)
    first = said.wait(lambda l: "the viewer page:" in l, 2 * LATE)
    assert first, "run.py printed no page address:\n" + said.text()
    display = first.split("live session on ", 1)[1].split(";", 1)[0]
    url = first.rsplit(" ", 1)[1]
    a = Viewer(kids, url, "a")
    try:
        a({"type": "wait", "state": "live", "ms": LATE * 1000})
        a({"type": "wait", "frames": 10, "ms": LATE * 1000})

        # The host's pointer, moved on the host, is drawn where it is.
        for x, y in ((900, 200), (100, 600)):
            warp(display, x, y)
            want = (x / 1279, y / 719)
            rep = a.until(lambda r: (r.get("pointer") or {}).get("drawn") and abs(r["pointer"]["x"] - want[0]) < 0.002
                          and abs(r["pointer"]["y"] - want[1]) < 0.002, "the host pointer drawn at %d,%d" % (x, y))
            # Its hot spot on the page is that point of the picture.
            box = a.js("(() => { const b = document.getElementById('screen').getBoundingClientRect(); "
                       "const v = document.getElementById('screen'); const s = Math.min(b.width / v.videoWidth, "
                       "b.height / v.videoHeight); return [b.left + (b.width - v.videoWidth * s) / 2, "
                       "b.top + (b.height - v.videoHeight * s) / 2, v.videoWidth * s, v.videoHeight * s]; })()")
            at = rep["pointer"]["at"]
            assert abs(at["x"] - (box[0] + want[0] * box[2])) < 1 and abs(at["y"] - (box[1] + want[1] * box[3])) < 1, \
                "pointer drawn at %s, picture %s" % (at, box)
            shown = a.js("(() => { const p = document.getElementById('pointer'); const b = p.getBoundingClientRect(); "
                         "return [p.hidden, p.complete && p.naturalWidth > 0, b.width, b.height]; })()")
            assert shown[0] is False and shown[1] and shown[2] > 0, "pointer element: %s" % shown
        if artifacts:
            os.makedirs(artifacts, exist_ok=True)
            a({"type": "screenshot", "path": os.path.join(os.path.abspath(artifacts), "viewer-page-host-pointer.png")})
        print("pointer: drawn where the host has it, shape %s" % rep["pointer"]["shape"])

        # A character without a key code is not sent, and the page says so; Enter without one goes as Enter.
        before = a.report()["inputSent"]
        a({"type": "uncoded", "key": "\u00fc"})
        rep = a.report()
        assert rep["unsent"] == 1 and "\u00fc" in (rep["note"] or "") and rep["inputSent"] == before, \
            "uncoded character: %s" % {k: rep[k] for k in ("unsent", "note", "inputSent")}
        assert "\u00fc" in a.js("document.getElementById('note').textContent")
        a({"type": "uncoded", "key": "Enter"})
        assert a.report()["inputSent"] == before + 2, "Enter without a key code was not sent"
        print("keys: %s" % rep["note"])

        # The clipboard from the page's panel to the host, and the host's into the panel.
        text = "from the page \u00e4\u00df " + "x" * 20000
        a.js("document.getElementById('clip-open').click(); document.getElementById('clip-out').value = %s; "
             "document.getElementById('clip-send').click()" % json.dumps(text))
        sent = a.js("document.getElementById('clip-said').textContent")
        assert sent.startswith("sent"), "the clipboard panel's send says %r" % sent
        denv = dict(os.environ, DISPLAY=display)
        end = time.monotonic() + LATE
        got = b""
        while time.monotonic() < end and got != text.encode():
            got = subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"], env=denv,
                                 capture_output=True).stdout
            time.sleep(0.2)
        assert got == text.encode(), "the host's clipboard holds %r" % got[:80]
        copied = "from the host \u00f6"
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"], input=copied.encode(), env=denv,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        a.until(lambda r: (r.get("clipIn") or {}).get("bytes") == len(copied.encode()), "the host's clipboard on the page")
        shown = a.js("document.getElementById('clip-in').textContent")
        assert shown == copied, "the panel shows %r" % shown
        assert a.js("!document.getElementById('clip-copy').disabled")
        if artifacts:
            a({"type": "screenshot", "path": os.path.join(os.path.abspath(artifacts), "viewer-page-clipboard.png")})
        print("clipboard: both ways through the panel")

        # The room server dies under a live picture.
        rooms = [p for p in children_of(run.pid) if any(b"room_server.py" in c for c in cmdline(p))]
        assert len(rooms) == 1, "room servers of the run: %s" % rooms
        mark = len(said.lines)
        os.kill(rooms[0], 9)
        assert said.wait(lambda l: l.startswith("the room server ended"), LATE, mark), \
            "run.py did not say that the room server ended:\n" + said.text()
        assert said.wait(lambda l: l == "the room server is back", LATE, mark), \
            "run.py did not start the room server again:\n" + said.text()
        rep = a.until(lambda r: a.js("document.getElementById('room').textContent") == "open", "the page back in the room")
        assert rep["state"] == "live", "the page shows %s over a live picture" % rep["state"]
        frames = rep["frames"]
        a.until(lambda r: r["frames"] > frames + 10, "frames after the room came back")
        b = Viewer(kids, url, "b")
        try:
            b({"type": "wait", "state": "live", "ms": LATE * 1000})
        finally:
            b({"type": "bye"})
            b.finish()
        print("room: ended, started again; the page stayed live and a second viewer joined")

        # A lease refused: the page stops claiming one.
        a({"type": "send", "label": "kavro-control", "record": {"t": "lease", "token": "forged.token.here"}})
        rep = a.until(lambda r: r["state"].startswith("ended") or r["state"].startswith("failed"), "the refusal")
        bar = a.js("[document.getElementById('lease').textContent, document.getElementById('ctl').textContent]")
        assert bar == ["-", "-"] and not rep["leased"], "after the refusal (%s) the bar says lease %s, control %s" % (
            rep["state"], bar[0], bar[1])
        print("lease: refused (%s), the bar cleared" % rep["state"])
    finally:
        a.finish()
        run.send_signal(2)
        try:
            run.wait(LATE)
        except subprocess.TimeoutExpired:
            pass


def check_test(artifacts):
    """scripts/run --check: its summary line says the host's pointer was drawn and the tone played
    on the host was heard at its pitch, and no line says there is no sound."""
    argv = [PY, os.path.join(HERE, "run.py"), "--check", "--bin", BIN] + (["--artifacts", artifacts] if artifacts else [])
    env = {k: v for k, v in os.environ.items() if k != "PULSE_SERVER"}
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=10 * LATE)
    out = p.stdout.splitlines()
    summary = next((l for l in out if l.startswith("check:")), "")
    assert p.returncode == 0 and summary.startswith("check: ok"), "run.py --check: status %d\n%s\n%s" % (
        p.returncode, p.stdout, p.stderr[-3000:])
    assert not any(l.startswith("no sound") for l in out), p.stdout
    assert "host pointer drawn yes" in summary, summary
    heard = summary.split("sound ", 1)[1].split(" Hz heard", 1)[0] if " Hz heard" in summary else None
    assert heard is not None and abs(float(heard) - 440) <= 5, summary
    print(summary)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("part", choices=["joins", "live", "check"])
    ap.add_argument("--artifacts")
    a = ap.parse_args()
    kids = Children()
    try:
        if a.part == "joins":
            joins_test(kids)
        elif a.part == "check":
            check_test(a.artifacts)
        else:
            live_test(kids, a.artifacts)
    except AssertionError as e:
        sys.stderr.write("FAILED: %s\n" % e)
        return 1
    finally:
        kids.stop_all()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
