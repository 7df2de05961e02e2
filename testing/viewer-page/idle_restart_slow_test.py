#!/usr/bin/python3
"""The main job outlives an idle streamer: a headless Chromium viewer watches through the printed
page address and leaves; the streamer ends a minute later for want of viewers and the run starts
a fresh session behind the same page; a visit to the same address after that still gets a live
picture, from the fresh session. Ctrl-C then ends the run cleanly. Slow by nature (the
streamer's idle minute). Each step waits for the one before it (the idle end, then the fresh
session, then the visit), with the general minute for what a busy machine delivers late."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "testing", "session"))
from local_session import LATE, tied  # noqa: E402
PY = "/usr/bin/python3"
IDLE = 60  # the streamer ends this long after its last viewer left
BIN = os.path.join(os.environ.get("VELLMAR_BIN_DIR", os.path.join(TOP, "build", "bin")), "vellmar-kavro")


class Lines:
    """A child's output lines, read on a thread of their own."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def mark(self):
        """Where the output stands now: a `since` for wait."""
        with self.cond:
            return len(self.lines)

    def wait(self, pred, limit, since=0):
        """The first line from `since` on that `pred` holds for, once there; None when the output
        ended (or the limit ran out) without one."""
        with self.cond:
            self.cond.wait_for(lambda: any(l is None or pred(l) for l in self.lines[since:]), limit)
            return next((l for l in self.lines[since:] if l is not None and pred(l)), None)


def visit(url, viewer):
    """A viewer opens the page, waits for a live picture, reports and leaves; returns its report or
    raises with what went wrong."""
    argv = ["/usr/bin/node", os.path.join(TOP, "testing", "browser", "session_viewer.js"), url, "--viewer", viewer]
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True, preexec_fn=tied())
    out, err = Lines(p.stdout), Lines(p.stderr)
    sent = [0]

    def ask(cmd):
        sent[0] += 1
        cmd["id"] = sent[0]
        p.stdin.write(json.dumps(cmd) + "\n")
        p.stdin.flush()
        line = out.wait(lambda l: '"id":%d' % sent[0] in l.replace(" ", ""), LATE + 15)
        answer = json.loads(line) if line else {"type": "error", "message": "no answer"}
        if answer["type"] == "error":
            said = "\n".join(l for l in (out.lines + err.lines)[-30:] if l)
            raise RuntimeError("%s: %s: %s\n--- the viewer said:\n%s" % (viewer, cmd["type"], answer.get("message"),
                                                                      said))
        return answer

    try:
        ask({"type": "wait", "state": "live", "ms": LATE * 1000})
        ask({"type": "wait", "frames": 20, "ms": LATE * 1000})
        # The page reads its decoder's count from its statistics every half second, behind the
        # frames it shows: a busy machine may ask before the first reading.
        end = time.monotonic() + LATE
        report = ask({"type": "report"})
        while report.get("framesDecoded", 0) < 1 and time.monotonic() < end:
            time.sleep(0.5)
            report = ask({"type": "report"})
        ask({"type": "bye"})
        return report
    finally:
        try:
            p.stdin.write('{"type":"finish"}\n')
            p.stdin.close()  # the driver ends with its input
            p.wait(LATE)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def main():
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # the run's own X server
    run = subprocess.Popen([PY, os.path.join(HERE, "run.py"), "--bin", BIN], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True,
                           preexec_fn=tied())
    out = Lines(run.stdout)
    failure = None
    try:
        printed = out.wait(lambda l: "the viewer page: " in l, 3 * LATE)
        if not printed:
            raise RuntimeError("no page address printed")
        url = re.search(r"the viewer page: (\S+)", printed).group(1)
        first = visit(url, "first")
        if first.get("framesDecoded", 0) < 1:
            raise RuntimeError("first visit: nothing decoded: %s" % json.dumps(first))
        # Only what the run says from here on counts: on a busy machine the first streamer may
        # have gone idle before the first visit came (a minute after its start with nobody), and
        # the first visit then watched a fresh session already.
        left, since = time.monotonic(), out.mark()
        idle = out.wait(lambda l: "starting a fresh session behind the same page" in l and "idle" in l, IDLE + LATE,
                        since)
        if not idle:
            raise RuntimeError("no idle end of the streamer after the first visit left")
        idle_end = time.monotonic() - left
        after_idle = out.lines.index(idle, since) + 1
        if not out.wait(lambda l: "a fresh session is ready behind the same page" in l, LATE, after_idle):
            raise RuntimeError("no fresh session after the streamer's idle end")
        second = visit(url, "second")
        if second.get("framesDecoded", 0) < 1 or not second.get("leaseOk"):
            raise RuntimeError("second visit: %s" % json.dumps(second))
        print("idle end %.0f s after the first visit left; second visit %.0f s after it: live, %d frames decoded" % (
            idle_end, time.monotonic() - left, second["framesDecoded"]), flush=True)
        since = out.mark()
        run.send_signal(signal.SIGINT)
        if run.wait(LATE) != 0:
            raise RuntimeError("the run ended with %d" % run.returncode)
        if not out.wait(lambda l: l.startswith("the streamer ended:") and '"reason":"kill"' in l.replace(" ", ""),
                        LATE, since):
            raise RuntimeError("no clean end after Ctrl-C")
        out.wait(lambda l: False, LATE, since)  # the rest of what it said
        ran_out = [l for l in out.lines if l and l.startswith("ran out after ")]
        if ran_out:
            raise RuntimeError("waits of the run ran out:\n" + "\n".join(ran_out))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        failure = str(e)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGTERM)
            try:
                run.wait(LATE)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
    if failure:
        sys.stderr.write("FAILED: %s\n--- run.py said:\n%s\n" % (failure, "\n".join(l for l in out.lines if l)))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
