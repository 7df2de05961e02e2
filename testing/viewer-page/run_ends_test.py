#!/usr/bin/python3
"""How the main job (run.py, live mode) ends, against a scripted stand-in for the streamer: a
streamer that cannot start ends the run at once with its status and this session's log; a fresh
session is announced only once it is ready; a killed streamer, a killed page server, SIGTERM and
Ctrl-C give the statuses run.py promises; a storm of signals landing inside a child's poll, a
finaliser or a garbage collection loses none. A streamer whose first status has no sound but
whose next has is not said to have none; one without it at two looks is, once. scripts/run
answers --help and a wrong flag before it sets up or builds anything. The cases run side by side, each with its own X
server and room.

What "at once" means here is an order, not a time: the run ends on the part that ended, before
any of its own waits runs out (none of their lines shows), and every wait of this test is the
general minute, so seven runs side by side on a busy machine take as long as they take."""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "testing", "session"))
from local_session import LATE, tied  # noqa: E402
PY = "/usr/bin/python3"

# Each start of the stand-in takes the next step of FAKE_PLAN (comma-separated; "missing": no
# stand-in at all):
#   fail:N  write a log line and exit N before "ready"
#   idle    "ready", then the idle end ("exiting" idle, exit 0)
#   serve   "ready", then serve until {"type":"kill"} ("exiting" kill, exit 0)
#   sound:A/B/...  "ready", a status event with each "audio" in turn, a "viewer_joined" of the
#           viewer "marker", then serve
FAKE = r"""#!/usr/bin/python3
import json, os, sys, time
state = os.environ["FAKE_STATE"]
n = len([f for f in os.listdir(state) if f.startswith("start-")]) + 1
open(os.path.join(state, "start-%d" % n), "w").write(str(os.getpid()))
step = os.environ["FAKE_PLAN"].split(",")[n - 1]
logs = os.path.join(os.environ["VELLMAR_DATA_ROOT"], "logs", "kavro")
os.makedirs(logs, exist_ok=True)
with open(os.path.join(logs, "kavro.log"), "a") as f:
    f.write("kavro: stand-in session %d starts (%s)\n" % (n, step))
def say(m):
    print(json.dumps(dict(m, sid="local-1")), flush=True)
if step.startswith("fail:"):
    sys.exit(int(step[5:]))
sys.stdin.readline()  # the bundle
say({"type": "ready"})
if step == "idle":
    time.sleep(0.5)
    say({"type": "exiting", "code": 0, "reason": "idle"})
    sys.exit(0)
if step.startswith("sound:"):
    for audio in step[6:].split("/"):
        say({"type": "status", "audio": audio})
    say({"type": "viewer_joined", "viewer": "marker", "ctl": True, "codec": "h264"})
for line in sys.stdin:
    if json.loads(line).get("type") == "kill":
        say({"type": "exiting", "code": 0, "reason": "kill"})
        sys.exit(0)
"""
# An X server that starts and never says its display number (plan "hung-x").
HUNG_X = r"""#!/usr/bin/python3
import os, time
open(os.path.join(os.environ["FAKE_STATE"], "x-server"), "w").write(str(os.getpid()))
time.sleep(3600)
"""


class Run:
    """run.py in live mode with the stand-in, its output collected line by line."""

    def __init__(self, work, plan):
        self.state = os.path.join(work, "state")
        os.mkdir(self.state)
        fake = os.path.join(work, "fake-kavro")
        with open(fake, "w") as f:
            f.write(FAKE)
        os.chmod(fake, 0o755)
        if plan == "missing":
            fake = os.path.join(work, "no-such-streamer")
        env = dict(os.environ, FAKE_STATE=self.state, FAKE_PLAN=plan)
        env.pop("DISPLAY", None)  # the run's own X server
        if plan == "hung-x":
            os.mkdir(os.path.join(work, "bin"))
            with open(os.path.join(work, "bin", "Xvfb"), "w") as f:
                f.write(HUNG_X)
            os.chmod(os.path.join(work, "bin", "Xvfb"), 0o755)
            env["PATH"] = os.path.join(work, "bin") + os.pathsep + env["PATH"]
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "run.py"), "--bin", fake], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env, start_new_session=True,
                                     preexec_fn=tied())
        self.lines, self.cond, self.ended = [], threading.Condition(), False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, text, limit=LATE):
        """True once a line holds `text`; false when the output ended (or the minute ran out)
        without one."""
        seen = lambda: any(text in l for l in self.lines)  # noqa: E731
        with self.cond:
            self.cond.wait_for(lambda: self.ended or seen(), limit)
            return seen()

    def streamer_pid(self, n, limit=LATE):
        """The pid of the stand-in's n-th start, once it started."""
        return self.started("start-%d" % n, limit)

    def started(self, name, limit=LATE):
        """The pid a stand-in wrote to the state file `name`, once it did."""
        path = os.path.join(self.state, name)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    return int(f.read())
            except (OSError, ValueError):
                time.sleep(0.05)
        return None

    def child(self, script, limit=LATE):
        """The pid of the run's child that runs `script`, once it runs."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        argv = f.read().split(b"\0")
                except (OSError, ValueError, IndexError):
                    continue
                if ppid == self.proc.pid and any(a.endswith(script.encode()) for a in argv):
                    return int(pid)
            time.sleep(0.05)
        return None

    def finish(self, limit=LATE):
        """Waits for the run's end; `limit` 0 when the case already failed (what it waited for never
        came), so the run is ended at once and its output kept."""
        try:
            code = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            code = "still running after %d s" % limit if limit else "still running"
            # The case has failed: its own clean end first, then the kill (its children are tied
            # to it and go with it either way).
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.reader.join(LATE)  # its last lines
        with self.cond:
            return code, "\n".join(self.lines)


def fails_at_start(run):
    return run.finish()


def fresh_session_fails(run):
    return run.finish(LATE if run.wait_for("starting a fresh session") else 0)


def fresh_session_killed(run):
    pid = run.wait_for("a fresh session is ready behind the same page") and run.streamer_pid(2)
    if pid:
        os.kill(pid, signal.SIGKILL)
    return run.finish(LATE if pid else 0)


def x_server_hangs(run):
    pid = run.started("x-server")
    if pid:
        os.killpg(run.proc.pid, signal.SIGTERM)
    return run.finish(LATE if pid else 0)


def page_server_killed(run):
    pid = run.wait_for("the viewer page: ") and run.child("serve.py")
    if pid:
        os.kill(pid, signal.SIGKILL)
    return run.finish(LATE if pid else 0)


def sound_told(run):
    """Ctrl-C once the statuses before the marker were read."""
    if not run.wait_for('"viewer": "marker"'):
        return run.finish(0)
    os.killpg(run.proc.pid, signal.SIGINT)
    return run.finish()


def signalled(sig):
    def act(run):
        if not run.wait_for("the viewer page: "):
            return run.finish(0)
        os.killpg(run.proc.pid, sig)
        return run.finish()
    return act


# (name, plan, what the test does, exit status, lines that must show, lines that must not)
CASES = [
    ("a streamer that cannot start", "fail:7", fails_at_start, 7,
     [r"the streamer ended before it was ready: exit status 7$", r"stand-in session 1 starts"],
     [r"the viewer page", r"did not get ready"]),
    ("a streamer binary that is not there", "missing", fails_at_start, 127,
     [r"the streamer could not be started: .*no-such-streamer: No such file or directory$"], [r"Traceback"]),
    ("a fresh session that cannot start", "idle,fail:5", fresh_session_fails, 5,
     [r"the streamer ended: .*\"idle\".*; starting a fresh session behind the same page",
      r"stand-in session 2 starts", r"the streamer ended before it was ready: exit status 5$"],
     [r"a fresh session is ready", r"stand-in session 1 starts"]),
    ("a fresh session killed with SIGKILL", "idle,serve", fresh_session_killed, 128 + 9,
     [r"a fresh session is ready behind the same page", r"the streamer ended: killed by SIGKILL$"], []),
    ("a page server killed with SIGKILL", "serve", page_server_killed, 128 + 9,
     [r"the page server ended: killed by SIGKILL; http://127\.0\.0\.1:\d+/ no longer answers$",
      r"the streamer ended: .*\"reason\": \"kill\".*\(exit status 0\)$"], [r"Traceback"]),
    ("SIGTERM while the X server starts and never answers", "hung-x", x_server_hangs, 128 + 15, [],
     [r"the viewer page", r"Traceback"]),
    ("Ctrl-C", "serve", signalled(signal.SIGINT), 0,
     [r"the streamer ended: .*\"reason\": \"kill\".*\(exit status 0\)$"], []),
    ("SIGTERM", "serve", signalled(signal.SIGTERM), 128 + 15,
     [r"the streamer ended: .*\"reason\": \"kill\".*\(exit status 0\)$"], []),
    ("a first status without sound, then sound", "sound:no_endpoint/ok/ok", sound_told, 0,
     [r"the streamer ended: .*\"reason\": \"kill\""], [r"no sound: the streamer"]),
    ("no sound at two looks", "sound:no_endpoint/no_endpoint/no_endpoint/ok", sound_told, 0,
     [r"^no sound: the streamer found no sound to take \(\"audio\":\"no_endpoint\"\)$"],
     [r"no sound: the streamer(.|\n)*no sound: the streamer"]),
]


# The run's own waits running out: none may have decided how a case ended, and none may have run
# out on the way (each says so on a line of its own).
RAN_OUT = [r"did not get ready within", r"did not exit within", r"did not take the session within"]
WAIT_RAN_OUT = re.compile(r"^ran out after \d+ s: ")


# Ctrl-C, SIGTERM and SIGHUP at random, landing anywhere in what the run's main thread does between
# its looks at them: a poll of a child (the live loop polls its streamer and page server), a
# finished child's Popen collected (Popen.__del__ polls it), a finaliser run by the garbage
# collector. Each must end the run as itself: none dropped, none leaving a child's Popen locked. The shooter writes how many it sent into memory
# shared with the storm after each kill, and sends the next only once the last one was counted:
# one the storm sees sent but that did not end its loop at the run's next look is lost.
STORM = r"""
import copy, gc, mmap, os, random, signal, struct, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import run
count = int(sys.argv[2])
run.heeding()
# A child that lives until this script ends, however it ends, and one that has ended.
child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
done = subprocess.Popen(["/bin/true"])
done.wait()


class Cycle:
    # Garbage only the collector finds, whose finaliser polls the finished child as Popen's does.
    def __init__(self):
        self.me = self

    def __del__(self):
        for _ in range(20):
            done.poll()


def litter():
    for _ in range(20):
        copy.copy(done)  # dropped at once: Popen.__del__
        Cycle()
    if random.random() < 0.2:
        gc.collect()


def nothing():
    pass


ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
sent = mmap.mmap(-1, 16)  # how many signals were sent, and the last one
ack_r, ack_w = os.pipe()
# Held until the storm polls: a signal before that would end it.
signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
shooter = os.fork()
if shooter == 0:
    os.close(ack_w)
    parent = os.getppid()
    for n in range(1, count + 1):
        time.sleep(random.uniform(0, 0.002))
        sig = random.choice(sorted(ENDING))
        os.kill(parent, sig)
        struct.pack_into("qq", sent, 0, n, sig)
        if not os.read(ack_r, 1):
            break
    os._exit(0)
os.close(ack_r)
taken = lost = held = mistaken = 0
while taken + lost < count:
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
        while True:
            litter()
            child.poll()
            if struct.unpack_from("qq", sent)[0] > taken + lost:
                # Sent before it was counted, so pending here by now: the system call hands it
                # to Python, the call runs Python's handler, and the run's look raises it.
                os.getppid()
                nothing()
                run.heed()
                nothing()
                lost += 1
                break
    except (KeyboardInterrupt, run.Terminated) as e:
        taken += 1
        sig = struct.unpack_from("qq", sent)[1]
        want = KeyboardInterrupt if sig == signal.SIGINT else run.Terminated
        mistaken += not isinstance(e, want) or getattr(e, "signum", sig) != sig
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    for p in (child, done):
        # Popen's own lock taken and never given back: no wait for the child ever ends.
        if p._waitpid_lock.locked():
            held += 1
            p._waitpid_lock.release()
    os.write(ack_w, b".")
os.waitpid(shooter, 0)
child.kill()
child.wait()
print("taken %d lost %d held %d mistaken %d" % (taken, lost, held, mistaken))
"""


def signal_storm(count=300):
    """(problems, what the storm said)"""
    out = subprocess.run([PY, "-c", STORM, HERE, str(count)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=LATE).stdout
    m = re.search(r"^taken (\d+) lost (\d+) held (\d+) mistaken (\d+)$", out, re.M)
    if not m:
        return ["no count"], out
    taken, lost, held, mistaken = map(int, m.groups())
    problems = []
    if taken + lost != count:
        problems.append("%d of %d signals counted" % (taken + lost, count))
    if lost:
        problems.append("%d of them lost" % lost)
    if held:
        problems.append("%d of them left a child's Popen locked" % held)
    if mistaken:
        problems.append("%d of them ended it as another signal" % mistaken)
    return problems, out


# A signal noted in a call start_display makes, just before it waits for the X server's display
# number, which this one never writes: the wait is not the run's own and has no look, so only the
# signal's coming back ends it.
X_START = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import run
run.heeding()


def nothing():
    pass


class Kids:
    def start(self, argv, **kw):
        self.held = [os.dup(fd) for fd in kw.get("pass_fds", ())]  # the display number's pipe, kept open
        os.kill(os.getpid(), signal.SIGTERM)
        nothing()  # the handler runs in here


try:
    run.start_display(Kids(), 64, 64)
    print("start_display returned")
except run.Terminated:
    print("ended")
"""


def signal_in_x_start():
    """(problems, what it said)"""
    try:
        out = subprocess.run([PY, "-c", X_START, HERE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=LATE).stdout
    except subprocess.TimeoutExpired as e:
        return ["still waiting for the X server after %d s" % LATE], e.stdout or ""
    return ([] if out.strip() == "ended" else ["not ended by the signal"]), out


def flags_before_building():
    """scripts/run in a tree of its own whose set-up and build only leave a mark: --help and a
    wrong flag answer without either; good flags go on to them (and then to the streamer's
    version, which is not there). (problems, what it said)"""
    problems, said = [], ""
    with tempfile.TemporaryDirectory(prefix="vellmar-run-flags-") as tree:
        top = os.path.dirname(os.path.dirname(HERE))
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "testing", "viewer-page"))
        shutil.copy(os.path.join(top, "scripts", "run"), os.path.join(tree, "scripts", "run"))
        for step in ("setup", "build"):
            with open(os.path.join(tree, "scripts", step), "w") as f:
                f.write("#!/bin/sh\necho %s >> \"$(dirname \"$0\")/../ran\"\n" % step)
            os.chmod(os.path.join(tree, "scripts", step), 0o755)
        os.symlink(os.path.join(HERE, "run.py"), os.path.join(tree, "testing", "viewer-page", "run.py"))
        os.symlink(os.path.join(top, "testing", "session"), os.path.join(tree, "testing", "session"))
        ran = os.path.join(tree, "ran")
        for flags, want, says, built in ((["--help"], 0, r"^usage: scripts/run ", ""),
                                         (["--check", "--bogus"], 2, r"error: unrecognized arguments: --bogus", ""),
                                         (["--bin", os.path.join(tree, "none")], 127, r"none", "setup\nbuild\n")):
            try:
                r = subprocess.run([os.path.join(tree, "scripts", "run")] + flags, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=LATE)
            except subprocess.TimeoutExpired as e:
                problems.append("%s: still running after %d s" % (" ".join(flags), LATE))
                said += e.stdout or ""
                continue
            said += "$ scripts/run %s\n%s" % (" ".join(flags), r.stdout)
            if r.returncode != want:
                problems.append("%s: exit status %d, not %d" % (" ".join(flags), r.returncode, want))
            if not re.search(says, r.stdout, re.M):
                problems.append("%s: no line matches %r" % (" ".join(flags), says))
            got = open(ran).read() if os.path.exists(ran) else ""
            if got != built:
                problems.append("%s: set-up and build ran as %r, not %r" % (" ".join(flags), got, built))
            if os.path.exists(ran):
                os.remove(ran)
    return problems, said


def one(case, work):
    name, plan, act, want, shows, hides = case
    code, out = act(Run(work, plan))
    problems = []
    if code != want:
        problems.append("exit status %s, not %d" % (code, want))
    problems += ["no line matches %r" % p for p in shows if not re.search(p, out, re.M)]
    problems += ["a line matches %r" % p for p in hides + RAN_OUT if re.search(p, out, re.M)]
    problems += ["a wait ran out: %s" % l for l in out.splitlines() if WAIT_RAN_OUT.match(l)]
    return name, problems, out


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="vellmar-run-ends-") as top:
        works = []
        for i in range(len(CASES)):
            works.append(os.path.join(top, str(i)))
            os.mkdir(works[-1])
        with concurrent.futures.ThreadPoolExecutor(len(CASES) + 3) as pool:
            scripts = [(name, pool.submit(f)) for name, f in (
                ("a storm of signals", signal_storm), ("a signal noted as the X server starts", signal_in_x_start),
                ("scripts/run's flags before its build", flags_before_building))]
            results = list(pool.map(one, CASES, works)) + [(name, *f.result()) for name, f in scripts]
            for name, problems, out in results:
                if problems:
                    failed += 1
                    print("FAILED: %s: %s\n--- it said:\n%s\n---" % (name, "; ".join(problems), out), flush=True)
                else:
                    print("ok: %s" % name, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
