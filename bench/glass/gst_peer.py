#!/usr/bin/python3
"""The GStreamer anchor's sending end: one webrtcbin pipeline per viewer,
ximagesrc ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay ! webrtcbin,
answering each viewer's offer.

stdin (JSON lines): {"id": N, "offer": SDP} starts a pipeline for viewer N and answers it;
{"id": N, "stop": true} ends it. stdout: {"id": N, "answer": SDP} (candidates included, sent
once gathering is complete), {"id": N, "error": TEXT}.

  gst_peer.py [--fps 60] [--kbps 8000]     (DISPLAY from the environment)

The benches start one process per viewer: several ximagesrc instances in one process now and
then stop the X server for good (one streaming thread waits on a lock inside libXext, the
others for replies the server no longer sends).
"""
import argparse
import json
import re
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def shared_ice_credentials(sdp):
    """webrtcbin refuses an offer whose bundled sections carry different ICE credentials (as
    aiortc's do): every section takes the first section's."""
    ufrag = re.search(r"a=ice-ufrag:(\S+)", sdp)
    pwd = re.search(r"a=ice-pwd:(\S+)", sdp)
    if ufrag:
        sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:" + ufrag.group(1), sdp)
    if pwd:
        sdp = re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:" + pwd.group(1), sdp)
    return sdp


def h264_payload_type(sdp):
    """The offer's baseline H.264 payload in packetization mode 1 (constrained baseline first,
    as x264enc makes it) and its profile as GStreamer's caps name it: the pipeline's
    payloader uses both. webrtcbin matches the send pad's caps against the offer's; once the
    first buffer has flowed those caps carry the profile, and a payload type offered with
    another profile finds no match: webrtcbin then answers the section as inactive with a
    receive-only transceiver of its own, and the viewer never gets a DTLS reply or a picture.
    Whether the caps flow before the answer is made is a race (the first pipeline in a
    process loses it while the plugins load), so the profiles must agree either way."""
    formats = dict(re.findall(r"a=fmtp:(\d+) ([^\r\n]*)", sdp))
    found = {}
    for pt in re.findall(r"a=rtpmap:(\d+) H264/90000", sdp):
        params = formats.get(pt, "")
        level = re.search(r"profile-level-id=([0-9a-fA-F]{2})([0-9a-fA-F]{2})", params)
        if "packetization-mode=1" not in params or not level or level.group(1).lower() != "42":
            continue
        # constraint_set1 makes it constrained baseline
        profile = "constrained-baseline" if int(level.group(2), 16) & 0x40 else "baseline"
        found.setdefault(profile, int(pt))
    for profile in ("constrained-baseline", "baseline"):
        if profile in found:
            return found[profile], profile
    raise ValueError("no baseline H.264 in packetization mode 1 in the offer")


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self, vid, offer, fps, kbps):
        self.id = vid
        self.candidates = []
        self.answered = False
        pt, profile = h264_payload_type(offer)
        self.pipe = Gst.parse_launch(
            "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=%d/1 ! videoconvert ! "
            "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=%d key-int-max=%d ! "
            "video/x-h264,profile=%s ! rtph264pay config-interval=-1 pt=%d aggregate-mode=zero-latency ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=%d ! webrtcbin name=rtc bundle-policy=max-bundle"
            % (fps, kbps, fps, profile, pt, pt))
        self.rtc = self.pipe.get_by_name("rtc")
        # The send pad's transceiver takes the offer's section only with caps that match it:
        # these preferences before any buffer has flowed, the pad's own caps after.
        transceiver = self.rtc.emit("get-transceiver", 0)
        transceiver.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        transceiver.set_property("codec-preferences", Gst.Caps.from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d,profile=%s" % (pt, profile)))
        self.rtc.connect("on-ice-candidate", self.on_candidate)
        self.rtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.pipe.set_state(Gst.State.PLAYING)
        ok, msg = GstSdp.SDPMessage.new_from_text(shared_ice_credentials(offer))
        if ok != GstSdp.SDPResult.OK:
            raise ValueError("offer not parsed")
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)
        self.rtc.emit("set-remote-description", desc, Gst.Promise.new_with_change_func(self.on_remote_set, None))

    def on_remote_set(self, promise, _):
        promise.wait()
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            return say({"id": self.id, "error": "offer refused: " + str(reply.get_value("error"))})
        self.rtc.emit("create-answer", None, Gst.Promise.new_with_change_func(self.on_answer, None))

    def on_answer(self, promise, _):
        promise.wait()
        reply = promise.get_reply()
        if reply is None or not reply.has_field("answer"):
            return say({"id": self.id, "error": "no answer: " + (reply.to_string() if reply else "none")})
        answer = reply.get_value("answer")
        self.rtc.emit("set-local-description", answer, Gst.Promise.new())
        # Now and then webrtcbin never reports its gathering complete; the host candidates on
        # the namespaces' link come within milliseconds, so the answer goes with those.
        GLib.timeout_add(3000, self.send_answer)

    def on_candidate(self, _rtc, mline, candidate):
        self.candidates.append((mline, candidate))

    def on_gathering(self, *_):
        if self.rtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(self.send_answer)

    def send_answer(self):
        if self.answered:
            return False
        self.answered = True
        sdp = self.rtc.get_property("local-description").sdp.as_text()
        if "a=candidate:" in sdp:
            say({"id": self.id, "answer": sdp})
            return False
        # The candidates gathered go into their sections (the viewer does not trickle).
        lines = sdp.split("\r\n")
        out, section = [], -1
        for line in lines:
            if line.startswith("m="):
                section += 1
            out.append(line)
            if line.startswith("a=mid:"):
                out += ["a=" + cand for mline, cand in self.candidates if mline == section]
        say({"id": self.id, "answer": "\r\n".join(out)})
        return False

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--kbps", type=int, default=8000)
    a = ap.parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()
    viewers = {}

    def on_line(line):
        msg = None
        try:
            msg = json.loads(line)
            vid = msg["id"]
            if msg.get("stop"):
                if vid in viewers:
                    viewers.pop(vid).stop()
            else:
                viewers[vid] = Viewer(vid, msg["offer"], a.fps, a.kbps)
        except Exception as e:  # told to the bench, the peer stays up for the others
            say({"id": msg.get("id") if isinstance(msg, dict) else None, "error": "%s: %s" % (type(e).__name__, e)})
        return False

    def read():
        for line in sys.stdin:
            GLib.idle_add(on_line, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read, daemon=True).start()
    say({"ready": True})
    loop.run()
    for v in viewers.values():
        v.stop()


if __name__ == "__main__":
    main()
