#!/usr/bin/python3
"""The main job: a live local session with the viewer page served on loopback.

Xvfb with a window manager, a moving window and a painted time code (unless DISPLAY is given),
with a PulseAudio server of the run's own (a null sink as the default sink, its socket in the run's
temporary folder, PULSE_SERVER given to the streamer and printed for what is to play on the host;
where it cannot start, or the streamer finds no sound, one line says there is no sound),
the loopback room of testing/room, a token issuer with fresh keys, `vellmar-kavro run` with a
generated bundle, and the viewer page (serve.py beside this file). The streamer ends a viewer
whose address this machine owns, so a browser here reaches it through a TURN relay of our own
on loopback (coturn); the page asks for relayed candidates only.

Without --check it runs until Ctrl-C and prints the page's address. The streamer ends by itself a
minute after its last viewer left (or a minute after start with none); as the service this stands
in for starts a session on the next request, a fresh streamer with a fresh bundle then takes its
place behind the same page address, announced once it is ready and the page server has its
settings. Any other end of the streamer ends the run at once, its "exiting" line and exit status
printed; so does a streamer that ends before it is ready (with the end of what this session wrote
to the streamer's log), and so does the page server's end (its address no longer answers; the
streamer is then asked to end). A room server that ends is said and started again on the same
address; the streamer's "token_needed" is answered with a fresh host token so that it dials it
again, and a streamer that ended for the lost room with nobody watching is followed by a fresh
session, as after the idle minute. The run's exit status is 0 only after Ctrl-C with a clean end of
the streamer; otherwise the status of the part that ended when it failed (128 + the signal when it
was killed), or 1; 143 or 129 after SIGTERM or SIGHUP.

A wait of the run for something that must come has the general minute as its limit; one that
runs out says so on a line of its own, "ran out after N s: ", with the wait and what it waited for.

With --check a headless Chromium viewer (testing/browser/session_viewer.js) joins, decodes
frames, moves the pointer and sees the host's pointer drawn where it went (a picture of the page
in --artifacts, when given), types, hears a 440 Hz tone played on the host, pings and leaves; one summary line is printed and the exit
status is 0 only when all of it held. As root the whole run moves first into a network and mount
namespace of its own (unshare), where the viewer (Chromium and its page server) gets a namespace
linked to the run's by a veth on 198.51.100.0/24: nothing of it appears in the machine's network,
and it all goes with the run. Where that is refused (or with --loopback) the viewer runs here
through the loopback relay. Either way the end is clean: a "kill" line, the streamer's "exiting",
and every child gone.
"""
import argparse
import json
import os
import queue
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "testing", "session"))
from local_session import LATE, Children, b64url, pointer, start_display, tied  # noqa: E402

PY = "/usr/bin/python3"
SID, SITE, MACHINE = "local-1", "local_site", "local-mac"
WIDTH, HEIGHT, BLOCK = 1280, 720, 16
TYPED = "vellmar"


def start_sound(kids, work):
    """A private PulseAudio server for the run's own screen: a null sink as its default sink (what
    plays on the host goes there, and the streamer takes it from the sink's monitor), its socket in
    the run's own folder. Returns the PULSE_SERVER value, or None after one line saying there is
    no sound and why."""
    d = os.path.join(work, "sound")
    os.mkdir(d, 0o700)
    sock = os.path.join(d, "native")
    # The socket last: a client never finds the server without its default sink.
    with open(os.path.join(d, "default.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=vellmar_null rate=48000 channels=2\n"
                "set-default-sink vellmar_null\n"
                "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % sock)
    log = open(os.path.join(d, "pulse.log"), "w")
    env = dict(os.environ, HOME=d, PULSE_RUNTIME_PATH=d, PULSE_STATE_PATH=d)
    env.pop("PULSE_SERVER", None)
    try:
        proc = kids.start(["pulseaudio", "-n", "-F", os.path.join(d, "default.pa"), "--daemonize=no",
                           "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                           "--log-level=error"],
                          env=env, stdout=subprocess.DEVNULL, stderr=log)
    except OSError as e:
        say("no sound: the sound server (pulseaudio) could not be started: %s" % e.strerror)
        return None
    finally:
        log.close()
    if not until(lambda: os.path.exists(sock) or proc.poll() is not None, LATE,
                 "start_sound waited for the sound server's socket"):
        say("no sound: the sound server did not open its socket within %d s" % LATE)
        return None
    if proc.poll() is not None:
        with open(os.path.join(d, "pulse.log")) as f:
            last = (f.read().strip().splitlines() or [""])[-1]
        say("no sound: the sound server ended at start (%s)%s" % (ended_how(proc), ": " + last if last else ""))
        return None
    return "unix:" + sock


TONE_HZ = 440


def play_tone(kids, work, pulse, seconds):
    """A 440 Hz tone at half scale played on the host for `seconds`; returns the player."""
    import array
    import math
    path = os.path.join(work, "sound", "tone.raw")
    one = array.array("f", (0.5 * math.sin(2 * math.pi * TONE_HZ * i / 48000) for i in range(48000)))
    with open(path, "wb") as f:
        for _ in range(int(seconds)):
            one.tofile(f)  # a whole number of periods a second: the seconds join seamlessly
    return kids.start(["pacat", "--playback", "-d", "vellmar_null", "--format=float32le", "--rate=48000",
                       "--channels=1", "--raw", path], env=dict(os.environ, PULSE_SERVER=pulse),
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_relay(kids, work):
    """coturn on loopback with one throw-away user; returns the page's ICE server entry."""
    d = os.path.join(work, "turn")
    os.mkdir(d, 0o700)
    port, user, password = free_udp_port(), "viewer", secrets.token_hex(12)
    conf = os.path.join(d, "turnserver.conf")
    fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=%d\nrealm=vellmar.test\n"
                "userdb=%s/turndb\nlog-file=%s/turn.log\npidfile=%s/turn.pid\nsimple-log\nno-stdout-log\nno-tcp\n"
                "no-tls\nno-dtls\nno-cli\nno-tcp-relay\nfingerprint\nallow-loopback-peers\nlt-cred-mech\n"
                "min-port=49152\nmax-port=65535\nuser=%s:%s\n" % (port, d, d, d, user, password))
    kids.start(["turnserver", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(0.1)

    def answers():
        probe.sendto(b"\x00\x01\x00\x00\x21\x12\xa4\x42" + secrets.token_bytes(12), ("127.0.0.1", port))
        try:
            return probe.recv(512)[:2] == b"\x01\x01"
        except OSError:
            return False
    try:
        if not until(answers, LATE, "start_relay waited for the TURN relay to answer a binding request"):
            raise SystemExit("the TURN relay did not start")
    finally:
        probe.close()
    return {"urls": ["turn:127.0.0.1:%d?transport=udp" % port], "username": user, "credential": password}


class Room:
    """The loopback room (testing/room): started again on the same address when it ends."""

    def __init__(self, kids, host):
        self.kids, self.host, self.port = kids, host, 0
        self.start()

    def start(self):
        self.proc = self.kids.start([PY, os.path.join(TOP, "testing", "room", "room_server.py"), "--host", self.host,
                                     "--port", str(self.port), "--sid", SID],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = []
        threading.Thread(target=lambda: said.append(self.proc.stdout.readline()) or [None for _ in self.proc.stdout],
                         daemon=True).start()
        if not until(lambda: said, LATE, "Room.start waited for the room's first line, its address") or not said[0]:
            raise PartEnded("the room did not start (%s)" % ended_how(self.proc), status_after(self.proc)
                            if self.proc.poll() is not None else 1)
        ready = json.loads(said[0])
        self.url, self.port = ready["url"], ready["port"]

    def ended(self):
        return self.proc.poll() is not None


class PartEnded(Exception):
    """A part the run needs ended (or the streamer never got ready): the run ends with `code`."""

    def __init__(self, why, code):
        super().__init__(why)
        self.why, self.code = why, code


class Terminated(Exception):
    """SIGTERM or SIGHUP: the run ends as cleanly as Ctrl-C, with 128 + the signal's number."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_SAID = threading.Lock()


# Ctrl-C, SIGTERM and SIGHUP end the run, but their handler only notes the signal: an exception
# raised wherever the main thread happens to be can land inside a finaliser or a garbage
# collection (Popen.__del__ polling a finished child), where Python prints it and drops it, or
# inside a child's poll between Popen taking its own lock and the code that gives it back. The
# main thread heeds what was noted at points of its own: every wait of the run is made of short
# steps with a look in between (until, pause), so a signal ends the run at the next look,
# wherever it landed. The one wait that is not the run's own, the X server's start (a read of its
# display number that a hung server never answers), has no look: a signal noted while the main
# thread is in start_display's own code, and not in a call it makes, is raised there, and one
# noted elsewhere comes back each step (SIGALRM) until it is heeded or meets start_display so.
_NOTED = []
STEP = 0.1
_RAISED_IN = {start_display.__code__}
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def heeding():
    """Installs the handlers of the run's ending signals."""
    for sig in ENDING:
        signal.signal(sig, ending)
    signal.signal(signal.SIGALRM, reminded)


def ending(signum, frame):
    """The handler of the run's ending signals: notes the signal for heed()."""
    _NOTED.append(signum)
    reminded(None, frame)


def reminded(_signum, frame):
    """A noted signal not heeded yet: raised in start_display's own code, else looked at again
    after a step."""
    if not _NOTED:
        return
    if frame is not None and frame.f_code in _RAISED_IN:
        heed()
    signal.setitimer(signal.ITIMER_REAL, STEP)


def heed():
    """Raises for the first ending signal noted since the last call: KeyboardInterrupt for Ctrl-C,
    Terminated for the others."""
    if _NOTED:
        signum = _NOTED[0]
        del _NOTED[:]
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(signum)


def unheeded():
    """From here on the run's end is not cut short: the ending signals are ignored, and one noted
    before is dropped, as the run already ends."""
    for sig in ENDING:
        signal.signal(sig, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)
    del _NOTED[:]


def pause(seconds):
    """Sleeps, heeding the ending signals between steps."""
    end = time.monotonic() + seconds
    while True:
        heed()
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(STEP, left))


def until(ready, limit, what):
    """Waits up to `limit` seconds for ready() to hold, heeding the ending signals between steps.
    False when it ran out, after a line that says which wait ran out and what it waited for
    (`what`): a wait of the run that runs out is never silent."""
    end = time.monotonic() + limit
    while True:
        heed()
        if ready():
            return True
        left = end - time.monotonic()
        if left <= 0:
            say("ran out after %d s: %s" % (limit, what))
            return False
        time.sleep(min(STEP, left))


def say(text):
    """One line on standard output, whole: the streamer's events come from a thread of their own."""
    with _SAID:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def ended_how(proc):
    """How a process ended, in words: "exit status N" or "killed by SIGNAME"."""
    rc = proc.returncode
    if rc is None:
        return "still running"
    if rc < 0:
        try:
            return "killed by %s" % signal.Signals(-rc).name
        except ValueError:
            return "killed by signal %d" % -rc
    return "exit status %d" % rc


def status_after(proc):
    """The run's status for a part that ended by itself: the part's own when it failed (128 + the
    signal when killed), 1 when it ended with 0, as the run did not end by Ctrl-C."""
    rc = proc.returncode
    return 128 - rc if rc is not None and rc < 0 else (rc or 1)


class SoundWatch:
    """Whether the streamer takes sound, from the "audio" of its status events. The streamer looks
    for its sound device again every 2 s, and its first look may come before a sound server that
    has just started answers: one status without sound says nothing; two in a row say that there
    is none, once."""

    def __init__(self):
        self.last, self.said = None, False

    def read(self, audio):
        """The line to say for this status's "audio", or None."""
        line = None
        if audio != "ok" and self.last not in (None, "ok") and not self.said:
            self.said = True
            line = "no sound: the streamer found no sound to take (\"audio\":%s)" % json.dumps(audio)
        self.last = audio
        return line


class Streamer:
    """One `vellmar-kavro run` with a bundle of its own: a fresh token signing key, session key and
    host token, as the service makes them for each session."""

    def __init__(self, kids, binary, env, room_url, show):
        # Imported here: scripts/run installs it (scripts/setup) only after the flags were read.
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        self.seed = secrets.token_bytes(32)
        public = Ed25519PrivateKey.from_private_bytes(self.seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.session_key = b64url(secrets.token_bytes(32))
        self.now = int(time.time())
        bundle = {"protocolVersion": 1, "agentVersion": "4.1.24", "sid": SID, "site": SITE, "machine": MACHINE,
                  "now": self.now, "streamerEpoch": 1, "signalUrl": room_url,
                  "hostToken": "local-host-" + secrets.token_hex(8),
                  "jwtKeys": [{"kid": "k1", "alg": "EdDSA", "key": b64url(public)}], "sessionKey": self.session_key,
                  "iceServers": [], "enablement": {"membersMayWatch": True, "maxViewers": 4, "leaseSeconds": 300,
                                                    "sessionCapSeconds": 86400},
                  "indicator": "banner", "ctl": True}
        # The log under the data root outlives sessions: only what is written after this point is
        # this session's.
        self.log = os.path.join(env["VELLMAR_DATA_ROOT"], "logs", "kavro", "kavro.log")
        try:
            st = os.stat(self.log)
            self.log_from = (st.st_ino, st.st_size)
        except OSError:
            self.log_from = (None, 0)
        self.events = []
        self.ready, self.exited = threading.Event(), threading.Event()
        self.token_wanted = threading.Event()
        self.sound = SoundWatch()
        try:
            self.proc = kids.start([binary, "run"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        except OSError as e:
            raise PartEnded("the streamer could not be started: %s: %s" % (binary, e.strerror),
                                127 if isinstance(e, FileNotFoundError) else 126)
        threading.Thread(target=self._read, args=(show,), daemon=True).start()
        try:
            self.proc.stdin.write(json.dumps(bundle) + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # it ended before reading its bundle: wait_ready says so, with its status

    def _read(self, show):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            self.events.append(ev)
            if ev.get("type") == "ready":
                self.ready.set()
            if ev.get("type") == "exiting":
                self.exited.set()
            if ev.get("type") == "token_needed":
                self.token_wanted.set()
            if ev.get("type") == "status" and "audio" in ev:
                line = self.sound.read(ev["audio"])
                if line:
                    say(line)
            if show and ev.get("type") != "status":
                say("event: " + line.strip())
        self.exited.set()

    def end(self):
        """The streamer's "exiting" event, once it wrote one."""
        ends = [e for e in self.events if e.get("type") == "exiting"]
        return ends[-1] if ends else None

    def ended(self):
        """True once the process is gone or has written its "exiting" line."""
        return self.exited.is_set() or self.proc.poll() is not None

    def status(self):
        return ended_how(self.proc)

    def exit_code(self):
        return status_after(self.proc)

    def reap(self, limit=LATE):
        """Waits for the process after its "exiting" line or the end of its output; one that
        lingers is killed, and the run says so."""
        if not until(lambda: self.proc.poll() is not None, limit,
                     "Streamer.reap waited for the streamer's process to exit after its end"):
            say("the streamer did not exit within %d s of its end; killing it" % limit)
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # The last lines it wrote: its output ends with it, unless something it started holds it.
        until(self.exited.is_set, LATE, "Streamer.reap waited for the streamer's \"exiting\" line or the end of its "
              "output after its process exited")

    def wait_ready(self, limit=LATE):
        """Returns once the streamer is ready; raises PartEnded as soon as it ends before, or
        when it is neither ready nor ended after `limit` seconds (then it is stopped)."""
        if not until(lambda: self.ready.is_set() or self.ended(), limit,
                     "Streamer.wait_ready waited for the streamer's \"ready\" line"):
            self.stop()
            self.fail("the streamer did not get ready within %d s (then: %s)" % (limit, self.status()), 1)
        if not self.ready.is_set():
            self.reap()
            self.fail("the streamer ended before it was ready: %s%s" % (
                self.status(), "; " + json.dumps(self.end()) if self.end() else ""), self.exit_code())

    def fresh_token(self):
        """Answers "token_needed" as the service does: a fresh host token, for a re-dial."""
        self.token_wanted.clear()
        try:
            self.proc.stdin.write(json.dumps({"type": "token", "host_token": "local-host-" + secrets.token_hex(8)})
                                  + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass

    def stop(self, limit=LATE):
        """Asks a running streamer to end ({"type":"kill"}); one that does not is killed."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"type":"kill"}\n')
                self.proc.stdin.flush()
            except OSError:
                pass
        until(lambda: self.exited.is_set() or self.proc.poll() is not None, limit,
              "Streamer.stop waited for the streamer's \"exiting\" line or its exit after {\"type\":\"kill\"}")
        self.reap(limit)

    def log_tail(self, size):
        """The end of what this session wrote to the streamer's log."""
        try:
            with open(self.log, "rb") as f:
                inode, start = self.log_from
                if os.fstat(f.fileno()).st_ino == inode:
                    f.seek(start)
                return f.read()[-size:].decode("utf-8", "replace")
        except OSError:
            return ""

    def fail(self, why, code):
        tail = self.log_tail(2000)
        sys.stderr.write("--- this session's streamer log%s\n%s" % (
            ":" if tail else ": (empty)", tail if tail.endswith("\n") or not tail else tail + "\n"))
        raise PartEnded(why, code)

    def page_settings(self, room_url, ice, tc):
        """What the page server needs to let viewers into this streamer's session."""
        return {"room": room_url, "sid": SID, "site": SITE, "machine": MACHINE, "sessionKey": self.session_key,
                "seed": self.seed.hex(), "now": self.now, "ctl": True, "iceServers": ice, "relayOnly": bool(ice),
                "timecode": tc}


class Pages:
    """The page server (serve.py): each session's settings go to its standard input, and it says
    when it serves them."""

    def __init__(self, kids, argv):
        self.proc = kids.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout] + [self.lines.put(None)],
                         daemon=True).start()
        self.url = None

    def ended(self):
        return self.proc.poll() is not None

    def serve(self, settings, limit=LATE):
        """Hands over a session's settings; returns once the server answers with them."""
        try:
            self.proc.stdin.write(json.dumps(settings) + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        said = []

        def answered():
            while not self.lines.empty():
                line = self.lines.get()
                if line is None:
                    said.append(None)
                    return True
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == "ready":
                    self.url = event["url"]
                if event.get("event") in ("ready", "session"):
                    said.append(event)
                    return True
            return False
        if not until(answered, limit, "Pages.serve waited for the page server to take a session's settings"):
            raise PartEnded("the page server did not take the session within %d s" % limit, 1)
        if said[0] is None:
            # Its output ended: its exit follows.
            until(lambda: self.proc.poll() is not None, LATE,
                  "Pages.serve waited for the page server's exit after the end of its output")
            raise PartEnded("the page server ended: %s" % ended_how(self.proc), status_after(self.proc))


class Namespace:
    """The viewer's network namespace with one veth link to this one; removed by close(). Built only
    inside the run's private network (see private_network), never in the machine's."""

    def __init__(self):
        self.name = "vellmar-run-viewer"
        self.veth = "vrun0"
        self.host_ip, self.ns_ip = "198.51.100.1", "198.51.100.2"
        run = lambda *argv: subprocess.run(argv, check=True)  # noqa: E731
        inside = lambda *argv: run("ip", "netns", "exec", self.name, *argv)  # noqa: E731
        run("ip", "netns", "add", self.name)
        run("ip", "link", "add", self.veth, "type", "veth", "peer", "name", self.veth + "v", "netns", self.name)
        run("ip", "addr", "add", self.host_ip + "/24", "dev", self.veth)
        run("ip", "link", "set", self.veth, "up")
        inside("ip", "addr", "add", self.ns_ip + "/24", "dev", self.veth + "v")
        inside("ip", "link", "set", self.veth + "v", "up")
        inside("ip", "link", "set", "lo", "up")
        # Chromium offers a host candidate only on the interface of its default route.
        inside("ip", "route", "add", "default", "via", self.host_ip)

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.name] + argv

    def close(self):
        subprocess.run(["ip", "link", "del", self.veth], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)


UNSHARE = "/usr/bin/unshare"
LAB_MARK = "VELLMAR_RUN_PRIVATE_NETWORK"


def namespaces(pid="self"):
    """The network and mount namespaces a process is in."""
    return tuple(os.stat("/proc/%s/ns/%s" % (pid, kind)).st_ino for kind in ("net", "mnt"))


def private_network():
    """--check as root: the whole run (X server, room, streamer, page server and the viewer's
    namespace) moves into a network and mount namespace of its own, so the veth, its addresses and
    the viewer's namespace never appear in the machine's network, and all of it dies with the run.
    Returns True inside it; False where the machine refuses one (the viewer then comes through the
    loopback relay). Re-executes this script under unshare(1) the first time."""
    if os.environ.get(LAB_MARK) is not None:
        # Set by the run itself as it re-executed under unshare(1), which execs this script in
        # place: the process that started the run is outside, in the namespaces we left.
        outside = namespaces(os.getppid())
        if any(mine == theirs for mine, theirs in zip(namespaces(), outside)):
            raise SystemExit("%s is set, but this run shares its network or mounts with the process that "
                             "started it" % LAB_MARK)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # "ip netns add" keeps its namespaces under /run/netns: a tmpfs of the run's own there.
        os.makedirs("/run/netns", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev,noexec", "tmpfs", "/run/netns"],
                       check=True)
        return True
    probe = subprocess.run([UNSHARE, "--net", "--mount", "--propagation", "private", "/bin/true"],
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        say("no private network here (%s): the viewer comes through the loopback relay" % probe.stderr.strip())
        return False
    sys.stdout.flush()
    heed()  # a signal noted so far would not outlive the exec
    signal.setitimer(signal.ITIMER_REAL, 0)  # a timer would, and its signal would end the new run
    os.execve(UNSHARE, [UNSHARE, "--net", "--mount", "--propagation", "private", "--", PY,
                        os.path.abspath(__file__)] + sys.argv[1:], dict(os.environ, **{LAB_MARK: "1"}))


def quantile_text(q):
    return "%.0f/%.0f ms" % (q["p50"], q["p99"]) if q else "not measured"


def check(kids, work, page_url, display, own_display, ns, seconds, pulse, artifacts):
    """Drives a headless Chromium viewer through the whole road; returns (ok, summary)."""
    argv = ["/usr/bin/node", os.path.join(TOP, "testing", "browser", "session_viewer.js"), page_url,
            "--viewer", "check"]
    viewer = kids.start(ns.wrap(argv) if ns else argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    lines, errors = [], []
    threading.Thread(target=lambda: [errors.append(l) for l in viewer.stderr], daemon=True).start()
    got = threading.Condition()

    def read():
        for line in viewer.stdout:
            try:
                with got:
                    lines.append(json.loads(line))
                    got.notify_all()
            except ValueError:
                pass
        with got:
            lines.append({"type": "eof"})
            got.notify_all()
    threading.Thread(target=read, daemon=True).start()

    def command(m, limit):
        m = dict(m, id=len(lines) + secrets.randbelow(1 << 30))
        viewer.stdin.write(json.dumps(m) + "\n")
        viewer.stdin.flush()

        def answered():
            with got:
                return any(l.get("id") == m["id"] or l["type"] == "eof" for l in lines)
        ok = until(answered, limit, "check waited for the viewer's answer to %s" % m["type"])
        answer = next((l for l in lines if l.get("id") == m["id"]), None)
        if not ok or answer is None or answer["type"] == "error":
            raise RuntimeError("%s: %s" % (m["type"], answer["message"] if answer else "no answer"))
        return answer

    report, failure = {}, None
    want = (round(0.25 * (WIDTH - 1)), round(0.75 * (HEIGHT - 1)))
    moved = typed = drawn = False
    heard = None

    def pointer_drawn():
        # The page draws the host's pointer where the host says it is: at the aimed point.
        p = command({"type": "report"}, LATE).get("pointer") or {}
        return bool(p.get("drawn")) and abs(p["x"] - 0.25) < 0.01 and abs(p["y"] - 0.75) < 0.01
    try:
        command({"type": "wait", "state": "live", "ms": LATE * 1000}, LATE + 10)
        command({"type": "wait", "frames": 30, "ms": LATE * 1000}, LATE + 10)
        command({"type": "move", "x": 0.25, "y": 0.75}, LATE)

        def arrived():
            at = pointer(display)
            return at is not None and abs(at[0] - want[0]) <= 2 and abs(at[1] - want[1]) <= 2
        moved = until(arrived, LATE, "check waited for the pointer to reach where the viewer moved it")
        drawn = moved and until(pointer_drawn, LATE, "check waited for the page to draw the host's pointer where it is")
        if artifacts:
            os.makedirs(artifacts, exist_ok=True)
            command({"type": "screenshot", "path": os.path.join(os.path.abspath(artifacts), "viewer-page-pointer.png")},
                    LATE)
        if pulse:
            player = play_tone(kids, work, pulse, 2 * LATE)
            try:
                heard = command({"type": "listen", "ms": LATE * 1000}, LATE + 10)
            finally:
                player.kill()
                player.wait()
        typed = type_into_window(display, lambda: command({"type": "type", "text": TYPED}, LATE)) \
            if own_display else True
        command({"type": "eval", "js": "window.vellmar.resetLatency()"}, LATE)
        pause(seconds)  # latency samples over a steady stretch
        report = command({"type": "report"}, LATE)
        command({"type": "bye"}, LATE)
    except RuntimeError as e:
        failure = str(e)
        try:
            report = command({"type": "report"}, LATE)
        except RuntimeError:
            pass
    try:
        viewer.stdin.write('{"type":"finish"}\n')
        viewer.stdin.close()  # the driver stays until its input ends
    except OSError:
        pass
    until(lambda: viewer.poll() is not None, LATE, "check waited for the viewer's exit after {\"type\":\"finish\"}")
    if failure:
        sys.stderr.write("".join(errors[-20:]))
    g2g = report.get("g2g")
    hz = (heard or {}).get("hz")
    sound_ok = hz is not None and abs(hz - TONE_HZ) <= 5
    sound = ("%.0f Hz heard of %d Hz played" % (hz, TONE_HZ) if hz is not None else "not heard") if pulse \
        else "none here"
    ok = (failure is None and report.get("error") is None and report.get("macOk") and report.get("leaseOk", 0) >= 1
          and report.get("pongs", 0) >= 1 and report.get("framesDecoded", 0) >= 30 and report.get("firstMetaKey")
          and report.get("keyFramesDecoded", 0) >= 1 and moved and typed and drawn and (g2g or not own_display)
          and (not pulse or sound_ok))
    why = failure or report.get("error") or (
        "the page drew no host pointer where the host has it" if moved and not drawn else
        "the tone played on the host was not heard at its pitch" if pulse and not sound_ok else None)
    if not why and not ok and errors:
        why = errors[-1].strip()
    summary = ("check: %s; frames decoded %d, meta records %d, answer mac %s, lease %s, input delivered %s "
               "(pointer %s, typing %s), host pointer drawn %s, sound %s, glass-to-glass p50/p99 %s over %d frames, "
               "encode p50/p99 %s, viewer %s%s" % (
                   "ok" if ok else "FAILED", report.get("framesDecoded", 0), report.get("meta", 0),
                   "ok" if report.get("macOk") else "bad", "ok" if report.get("leaseOk") else "refused",
                   "yes" if moved and typed else "no", "ok" if moved else "no", "ok" if typed else "no",
                   "yes" if drawn else "no", sound,
                   quantile_text(g2g), (g2g or {}).get("n", 0), quantile_text(report.get("encodeMs")),
                   "in a network namespace" if ns else "on loopback through a TURN relay",
                   "; " + why if why else ""))
    return bool(ok), summary


TYPIST = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
vp, ul = ctypes.c_void_p, ctypes.c_ulong
x.XOpenDisplay.restype = vp
x.XDefaultRootWindow.argtypes = [vp]
x.XDefaultRootWindow.restype = ul
x.XCreateSimpleWindow.argtypes = [vp, ul] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ul] * 2
x.XCreateSimpleWindow.restype = ul
for f in ("XMapRaised", "XSelectInput"):
    getattr(x, f).argtypes = [vp, ul] + ([ctypes.c_long] if f == "XSelectInput" else [])
x.XSetInputFocus.argtypes = [vp, ul, ctypes.c_int, ul]
x.XNextEvent.argtypes = [vp, ctypes.c_void_p]
x.XLookupString.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
x.XFlush.argtypes = [vp]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 900, 40, 300, 60, 1, 0, 0xffffff)
x.XSelectInput(d, w, (1 << 0) | (1 << 15))  # KeyPress, Exposure
x.XMapRaised(d, w)
ev = (ctypes.c_char * 192)()
focused = False
while True:
    x.XNextEvent(d, ev)
    kind = ctypes.cast(ev, ctypes.POINTER(ctypes.c_int))[0]
    if kind == 12 and not focused:  # Expose: mapped, take the focus
        x.XSetInputFocus(d, w, 1, 0)
        x.XFlush(d)
        focused = True
        print("ready", flush=True)
    elif kind == 2:  # KeyPress
        buf = ctypes.create_string_buffer(8)
        n = x.XLookupString(ev, buf, 8, None, None)
        sys.stdout.write(buf.raw[:n].decode("latin-1"))
        sys.stdout.flush()
"""


def type_into_window(display, typing):
    """Types through the viewer into a focused window of the display; true when it arrived whole."""
    typist = subprocess.Popen([PY, "-c", TYPIST], env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                              preexec_fn=tied())
    os.set_blocking(typist.stdout.fileno(), False)
    seen = [b""]

    def shows(text):
        def shown():
            seen[0] += typist.stdout.read() or b""
            return text in seen[0] or typist.poll() is not None
        return shown
    try:
        if not until(shows(b"ready\n"), LATE, "type_into_window waited for its window to take the focus") or \
                not seen[0].startswith(b"ready\n"):
            return False
        seen[0] = seen[0][len(b"ready\n"):]
        typing()
        until(shows(TYPED.encode()), LATE, "type_into_window waited for what the viewer typed to arrive")
        return TYPED.encode() in seen[0]
    finally:
        typist.kill()
        typist.wait()


def describe(streamer):
    """The streamer's end: its "exiting" line (when it wrote one) and how the process ended."""
    end = streamer.end()
    return "%s (%s)" % (json.dumps(end), streamer.status()) if end else streamer.status()


def live(kids, binary, env, room, room_url, ice, tc, pages, current):
    """Serves until the streamer ends other than for want of viewers; returns the run's status.
    current[0] is the streamer serving now (the one to end on Ctrl-C)."""
    room_lost = False
    while True:
        streamer = current[0]
        while not streamer.ended():
            if pages.ended():
                # Its address, printed for the browser, no longer answers: the run is over.
                say("the page server ended: %s; %s no longer answers" % (ended_how(pages.proc), pages.url))
                return status_after(pages.proc)
            if room.ended():
                # Live pictures go on without it, but nobody can join: the room comes back on the
                # same address, and the streamer dials it again once asked to.
                say("the room server ended: %s; starting it again on %s" % (ended_how(room.proc), room.url))
                room.start()
                room_lost = True
                say("the room server is back")
            if streamer.token_wanted.is_set():
                streamer.fresh_token()
            pause(0.2)
        streamer.reap()
        end = streamer.end()
        reason = end.get("reason") if end else None
        if reason == "signal_lost" and room_lost:
            # It lost the room with nobody watching: the next visit finds a fresh session.
            room_lost = False
            say("the streamer ended: %s; starting a fresh session behind the same page" % describe(streamer))
            streamer = current[0] = Streamer(kids, binary, env, room_url, show=True)
            streamer.wait_ready()
            pages.serve(streamer.page_settings(room_url, ice, tc))
            say("a fresh session is ready behind the same page")
            continue
        if reason != "idle":
            say("the streamer ended: %s" % describe(streamer))
            return streamer.exit_code()
        # Nobody watched for a minute: as the service does, the next visit to the page finds a
        # fresh session (new keys, new token), not a refused connection.
        say("the streamer ended: %s; starting a fresh session behind the same page" % describe(streamer))
        streamer = current[0] = Streamer(kids, binary, env, room_url, show=True)
        streamer.wait_ready()
        pages.serve(streamer.page_settings(room_url, ice, tc))
        say("a fresh session is ready behind the same page")


def end_children(kids):
    """Ends what the run started, newest first: each child still running gets the end of its input
    and SIGTERM (its whole group), and one still there after the general minute is killed, with a
    line saying so."""
    running = [p for p in reversed(kids.procs) if p.poll() is None]
    for p in running:
        try:
            # The viewer's driver keeps its browser's end for the end of its input, and stays
            # after SIGTERM until then.
            if p.stdin:
                p.stdin.close()
        except OSError:
            pass
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if until(lambda: all(p.poll() is not None for p in running), LATE,
             "end_children waited for the run's children to exit after SIGTERM"):
        return
    for p in running:
        if p.poll() is None:
            say("%s did not exit within %d s of SIGTERM; killing it" % (p.args[0], LATE))
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


# Set by scripts/run to its own folder: once the flags are read (so that --help and a wrong flag
# answer at once), the tree is set up and built before the session starts.
BUILD_FIRST = "VELLMAR_RUN_BUILD_FIRST"


def build_first(binary):
    """scripts/run's set-up and build, and the streamer's version; 0, or the status of the step
    that failed (128 + the signal that ended it)."""
    scripts = os.environ.pop(BUILD_FIRST, None)
    if not scripts:
        return 0
    for step in ([os.path.join(scripts, "setup")], [os.path.join(scripts, "build")], [binary, "version"]):
        try:
            rc = subprocess.call(step)
        except OSError as e:
            say("%s could not be started: %s" % (step[0], e.strerror))
            return 127 if isinstance(e, FileNotFoundError) else 126
        heed()
        if rc != 0:
            return 128 - rc if rc < 0 else rc
    return 0


def main():
    ap = argparse.ArgumentParser(prog="scripts/run", description="A live local session of the streamer with the "
                                 "viewer page on loopback; --check runs it headless with a Chromium viewer.")
    ap.add_argument("--check", action="store_true", help="headless: a Chromium viewer checks the session, one summary line")
    ap.add_argument("--seconds", type=float, default=5, help="--check: how long latency is sampled")
    ap.add_argument("--loopback", action="store_true", help="--check: the viewer on loopback even as root")
    ap.add_argument("--bin", default=os.path.join(TOP, "build", "bin", "vellmar-kavro"), help="the streamer to run")
    ap.add_argument("--artifacts", help="--check: where the screenshot of the page goes")
    a = ap.parse_args()
    try:
        built = build_first(a.bin)
        if built != 0:
            return built
        in_lab = a.check and os.geteuid() == 0 and not a.loopback and private_network()
    except KeyboardInterrupt:
        return 1
    except Terminated as t:
        return 128 + t.signum
    kids = Children()
    work = tempfile.mkdtemp(prefix="vellmar-run-")
    ns = None
    current = [None]
    code, interrupted = 1, False
    try:
        own_display = not os.environ.get("DISPLAY") or a.check
        # A screen of the run's own gets a sound server of its own; on a given screen the
        # streamer takes the sound of that screen's session.
        pulse = start_sound(kids, work) if own_display else None
        display = start_display(kids, WIDTH, HEIGHT) if own_display else os.environ["DISPLAY"]
        tc = None
        if own_display:
            tc = {"x": BLOCK, "y": HEIGHT - 2 * BLOCK, "block": BLOCK, "screenW": WIDTH, "screenH": HEIGHT}
            kids.start([PY, os.path.join(HERE, "timecode.py"), "--x", str(tc["x"]), "--y", str(tc["y"]),
                        "--block", str(BLOCK)], env=dict(os.environ, DISPLAY=display))
        room_host = "127.0.0.1"
        if in_lab:
            ns = Namespace()
            room_host = ns.host_ip
        room = Room(kids, room_host)
        room_url = "%s/v1/room/%s/%s" % (room.url, SITE, MACHINE)
        ice = [] if ns else [start_relay(kids, work)]

        env = dict(os.environ, DISPLAY=display, VELLMAR_DATA_ROOT=work)
        if pulse:
            env["PULSE_SERVER"] = pulse
        streamer = current[0] = Streamer(kids, a.bin, env, room_url, show=not a.check)
        streamer.wait_ready()

        # The page server holds the secrets (given on its standard input, never on a command line).
        serve = [PY, os.path.join(HERE, "serve.py")]
        pages = Pages(kids, ns.wrap(serve) if ns else serve)
        pages.serve(streamer.page_settings(room_url, ice, tc))

        if not a.check:
            say("live session on %s; the viewer page: %s" % (display, pages.url))
            if pulse:
                say("sound: a sound server of the run's own; to play on the host: PULSE_SERVER=%s paplay FILE" % pulse)
            say("Ctrl-C ends the session")
            code = live(kids, a.bin, env, room, room_url, ice, tc, pages, current)
        else:
            try:
                ok, summary = check(kids, work, pages.url, display, own_display, ns, a.seconds, pulse, a.artifacts)
            except KeyboardInterrupt:
                ok, summary = False, "check: FAILED; interrupted"
            events = streamer.events
            # Only a viewer that held to the end said bye.
            if ok:
                until(lambda: any(e.get("type") == "viewer_left" for e in events), LATE,
                      "main waited for the streamer's viewer_left after the check")
            left = [e for e in events if e.get("type") == "viewer_left"]
            if ok and not (left and left[-1].get("reason") == "bye"):
                ok, summary = False, summary.replace("check: ok", "check: FAILED") + "; no viewer_left bye"
            say(summary)
            if not ok:
                sys.stderr.write(streamer.log_tail(3000))
            streamer.stop()
            last = streamer.end()
            if not ok or not last:
                say("the streamer ended: %s" % describe(streamer))
            ok = ok and streamer.proc.returncode == 0 and bool(last) and last.get("code") == 0
            code = 0 if ok else 1
    except KeyboardInterrupt:
        interrupted = True
        code = 1 if a.check else 0
    except Terminated as t:
        code = 128 + t.signum
    except PartEnded as e:
        sys.stderr.write(e.why + "\n")
        code = e.code
    finally:
        # The clean end is not cut short by a second Ctrl-C; each of its waits is bounded.
        unheeded()
        streamer = current[0]
        if streamer and streamer.proc.poll() is None:
            if not a.check:
                say('ending: {"type":"kill"} to the streamer')
            streamer.stop()
            say("the streamer ended: %s" % describe(streamer))
            last = streamer.end()
            clean = streamer.proc.returncode == 0 and last and last.get("code") == 0
            if interrupted and not clean:
                code = streamer.exit_code()
        end_children(kids)
        if ns:
            ns.close()
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    heeding()
    sys.exit(main())
