"""Glass-to-glass at the decoder, the same way for every receiver the glass bench compares:
RTP H.264 packets in (RFC 6184: single units, STAP-A, FU-A), one access unit decoded the
moment its marker bit arrives (libavcodec through PyAV, low delay, no parser that waits for
the next picture to start), the painted time code (testing/viewer-page/timecode.py) read from
the decoded luma and compared with the wall clock there.

  d = MarkerDecoder(x, y, block, screen_w, screen_h)
  d.packet(rtp_bytes)   # or d.rtp(payload, marker, sequence) when the header is parsed
  d.summary()           # {"p50","p95","p99","n","bad","lost","neverDecoded","painted",
                        #  "spreadMs","decodeMs"}
  d.losses(sent)        # where the codes never decoded went (sent: RTP times the sender
                        #  says it sent, or None)
  d.stages              # per picture read: its RTP time, when its first packet and its
                        # marker came and when it was decoded (time.monotonic), the code
"""
import re
import struct
import time

import av
import av.logging
import numpy

BITS = 40
PAINT_PERIOD_MS = 1001 / 60
START = b"\x00\x00\x00\x01"


def h264_payload_types(sdp):
    """The H.264 payload types an SDP names: only their packets go to the decoder (not
    retransmissions, which come on the same receiver)."""
    return {int(pt) for pt in re.findall(r"a=rtpmap:(\d+) H264/90000", sdp)}


def quantile(sorted_xs, p):
    return sorted_xs[min(len(sorted_xs) - 1, int(p * len(sorted_xs)))] if sorted_xs else None


class MarkerDecoder:
    @classmethod
    def from_layout(cls, layout):
        """From the painted code's layout as the benches pass it: {"x","y","block","screenW","screenH"}."""
        return cls(layout["x"], layout["y"], layout["block"], layout["screenW"], layout["screenH"])

    def __init__(self, x, y, block, screen_w, screen_h):
        self.x, self.y, self.block = x, y, block
        self.screen_w, self.screen_h = screen_w, screen_h
        self.codec = av.CodecContext.create("h264", "r")
        self.codec.flags = "LOW_DELAY"
        # A unit cut short (joined mid-frame, a lost packet) is counted, not logged.
        av.logging.set_level(av.logging.FATAL)
        self.unit = bytearray()
        self.broken = False
        self.next_seq = None
        self.samples = []
        self.values = set()
        self.bad = 0
        self.lost = 0  # access units with a gap in their sequence numbers
        self.decoded = 0
        self.first_at = None
        self.stages = []
        self.units = []  # every access unit in arrival order: [RTP time, what became of it]
        self.unit_first = self.unit_marker = self.unit_ts = None

    def reset(self):
        """Forgets what was measured (the warm-up), keeps the decoder's state."""
        self.samples, self.values, self.bad, self.lost, self.decoded = [], set(), 0, 0, 0
        self.stages, self.units = [], []

    def packet(self, data):
        """One RTP packet as it came off the wire (no SRTP)."""
        if len(data) < 12 or data[0] >> 6 != 2:
            return
        cc = data[0] & 0x0F
        off = 12 + 4 * cc
        if data[0] & 0x10:
            if len(data) < off + 4:
                return
            off += 4 + 4 * struct.unpack_from(">H", data, off + 2)[0]
        end = len(data)
        if data[0] & 0x20:
            end -= data[-1]
        if off >= end:
            return
        self.rtp(bytes(data[off:end]), bool(data[1] & 0x80), struct.unpack_from(">H", data, 2)[0],
                 struct.unpack_from(">I", data, 4)[0])

    def rtp(self, payload, marker, sequence, timestamp=None):
        if not self.unit:
            self.unit_first = time.monotonic()
        if self.next_seq is not None and sequence != self.next_seq:
            self.broken = True
        self.next_seq = (sequence + 1) & 0xFFFF
        kind = payload[0] & 0x1F
        if 1 <= kind <= 23:
            self.unit += START + payload
        elif kind == 24:
            at = 1
            while at + 2 <= len(payload):
                size = struct.unpack_from(">H", payload, at)[0]
                self.unit += START + payload[at + 2:at + 2 + size]
                at += 2 + size
        elif kind == 28 and len(payload) > 2:
            if payload[1] & 0x80:
                self.unit += START + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
            self.unit += payload[2:]
        if marker:
            self.unit_marker, self.unit_ts = time.monotonic(), timestamp
            self.access_unit_done()

    def access_unit_done(self):
        unit, broken = bytes(self.unit), self.broken
        self.unit, self.broken = bytearray(), False
        self.units.append([self.unit_ts, "gap"])
        if broken:
            self.lost += 1
            return
        try:
            frames = self.codec.decode(av.Packet(unit))
        except av.AVError:
            self.bad += 1
            self.units[-1][1] = "error"
            return
        self.units[-1][1] = "nothing"
        for frame in frames:
            self.units[-1][1] = self.picture(frame)

    def picture(self, frame):
        now_ms = int(time.time() * 1000)
        self.decoded += 1
        if self.first_at is None:
            self.first_at = time.monotonic()
        plane = frame.planes[0]
        luma = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)
        sx, sy = frame.width / self.screen_w, frame.height / self.screen_h
        row = int((self.y + self.block / 2) * sy)
        word = 0
        for i in range(BITS):
            col = int((self.x + (i + 0.5) * self.block) * sx)
            word = word * 2 + (1 if luma[row, col] > 128 else 0)
        value, check = word >> 8, word & 0xFF
        if (sum(value.to_bytes(4, "big")) & 0xFF) ^ 0xA5 != check:
            self.bad += 1
            return "unreadable"
        ms = (now_ms - value) % (1 << 32)
        if ms >= 10000:
            return "unreadable"
        self.samples.append(ms)
        self.values.add(value)
        self.stages.append({"ts": self.unit_ts, "first": self.unit_first, "marker": self.unit_marker,
                            "decoded": time.monotonic(), "painted": value, "ms": ms})
        return value

    def summary(self):
        xs = sorted(self.samples)
        # Paints in the span the decoded codes cover; those never seen were never decoded
        # (lost, dropped by the sender or never captured).
        painted = 0
        if self.values:
            painted = int(round((max(self.values) - min(self.values)) / PAINT_PERIOD_MS)) + 1
        def median_ms(f):
            return quantile(sorted(f(s) * 1000 for s in self.stages), 0.5)
        return {"p50": quantile(xs, 0.5), "p95": quantile(xs, 0.95), "p99": quantile(xs, 0.99), "n": len(xs),
                "bad": self.bad, "lost": self.lost, "decoded": self.decoded, "painted": painted,
                "neverDecoded": max(0, painted - len(self.values)),
                # first packet of a picture to its marker; marker to the decoded picture
                "spreadMs": median_ms(lambda s: s["marker"] - s["first"]),
                "decodeMs": median_ms(lambda s: s["decoded"] - s["marker"])}

    def losses(self, sent=None):
        """Where the codes never decoded went. Between two pictures that show codes a and b
        (no picture showed one in between), every paint of the span is put down to what the
        access units between them tell: one arrived with a gap in its sequence numbers
        ("gapOnWire"), or did not decode or showed no readable code ("notDecoded"); the
        sender says it sent a picture there that never arrived ("sentNotArrived", only with
        `sent`); otherwise no picture was sent for it ("neverSent": never grabbed, or dropped
        before sending). The last are also counted by how far apart, in 1/60 s capture slots,
        the two pictures were taken (their RTP times): 1 when the grabs straddled a paint,
        2 or more when a capture slot went by without a picture."""
        out = {"gapOnWire": 0, "notDecoded": 0, "sentNotArrived": 0, "neverSent": 0, "neverSentSlots": {},
               "paintLateMs": self._paint_lateness()}
        units = [u for u in self.units if u[0] is not None]
        first, last = {}, {}
        for i, (_, what) in enumerate(units):
            if isinstance(what, int):
                first.setdefault(what, i)
                last[what] = i
        values = sorted(first)
        arrived = {u[0] for u in units}
        for a, b in zip(values, values[1:]):
            missing = int(round((b - a) / PAINT_PERIOD_MS)) - 1
            if missing <= 0:
                continue
            i, j = last[a], first[b]
            between = [what for _, what in units[i + 1:j]] if i < j else []
            if "gap" in between:
                out["gapOnWire"] += missing
            elif between:
                out["notDecoded"] += missing
            elif sent is not None and any(self._between(units[i][0], t, units[j][0]) and t not in arrived
                                          for t in sent):
                out["sentNotArrived"] += missing
            else:
                out["neverSent"] += missing
                slots = str(min(3, int(round(((units[j][0] - units[i][0]) % (1 << 32)) / 1500))))
                out["neverSentSlots"][slots] = out["neverSentSlots"].get(slots, 0) + missing
        return out

    @staticmethod
    def _between(lo, t, hi):
        return 0 < (t - lo) % (1 << 32) < (hi - lo) % (1 << 32)

    def _paint_lateness(self):
        """How late the painter put its codes up against its own 59.94 Hz grid (p50, p99,
        ms): a late paint is on the screen for less than a frame and may fall between two
        grabs, whoever grabs."""
        if len(self.values) < 10:
            return None
        v0 = min(self.values)
        phase = sorted((v - v0 + PAINT_PERIOD_MS / 2) % PAINT_PERIOD_MS for v in self.values)
        least = phase[len(phase) // 100]
        late = [p - least for p in phase]
        return [round(quantile(late, 0.5), 1), round(quantile(late, 0.99), 1)]
