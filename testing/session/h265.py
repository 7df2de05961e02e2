"""H.265 reception for the aiortc test viewers, which only know VP8 and H.264.

`offer_codecs(transceiver, names)` makes a video transceiver offer just the named codecs
("h264", "h265"), in that order; naming "h265" first registers it with aiortc: a 90 kHz
"H265" entry in its codec table (so offers carry it), a depayloader for the RTP payload
format of RFC 7798 and a decoder on PyAV's "hevc". The receiver looks its depayloader and
decoder up through names it imported, so those two names are wrapped there.
"""
from struct import unpack_from

import av
from aiortc import rtcrtpreceiver
from aiortc.codecs import CODECS
from aiortc.codecs.base import Decoder
from aiortc.mediastreams import VIDEO_TIME_BASE
from aiortc.rtcrtpparameters import RTCRtcpFeedback, RTCRtpCodecParameters
from aiortc.rtcrtpreceiver import RTCRtpReceiver

AGGREGATION = 48
FRAGMENTATION = 49
START = b"\x00\x00\x00\x01"

# Packets depayloaded, by kind: a test tells from them which paths its stream took.
PACKETS = {"single": 0, "aggregation": 0, "fragmentation": 0}


def depayload(payload):
    """One RTP payload as Annex B bytes: a single unit, the units of an aggregation packet,
    or one fragment (the first one with the unit's rebuilt header). No DONL fields: the
    streams here have no decoding-order reordering."""
    if len(payload) < 3:
        raise ValueError("H.265 payload is too short")
    kind = (payload[0] >> 1) & 0x3F
    if kind < AGGREGATION:
        PACKETS["single"] += 1
        return START + payload
    if kind == AGGREGATION:
        out, pos = b"", 2
        while pos < len(payload):
            if pos + 2 > len(payload):
                raise ValueError("aggregation packet length field is truncated")
            size = unpack_from("!H", payload, pos)[0]
            pos += 2
            if size < 2 or pos + size > len(payload):
                raise ValueError("aggregation packet unit is truncated")
            out += START + payload[pos:pos + size]
            pos += size
        PACKETS["aggregation"] += 1
        return out
    if kind == FRAGMENTATION:
        fu = payload[2]
        PACKETS["fragmentation"] += 1
        if not fu & 0x80:
            return payload[3:]
        header = bytes([(payload[0] & 0x81) | ((fu & 0x3F) << 1), payload[1]])
        return START + header + payload[3:]
    raise ValueError("H.265 payload type %d is not supported" % kind)


class H265Decoder(Decoder):
    def __init__(self):
        self.codec = av.CodecContext.create("hevc", "r")

    def decode(self, encoded_frame):
        try:
            packet = av.Packet(encoded_frame.data)
            packet.pts = encoded_frame.timestamp
            packet.time_base = VIDEO_TIME_BASE
            return self.codec.decode(packet)
        except av.AVError:
            return []  # a frame with a gap: the next key frame recovers


def is_h265(codec):
    return codec.mimeType.lower() == "video/h265"


def register():
    """Adds H.265 to aiortc's video codecs (once) with its retransmission entry."""
    if any(is_h265(c) for c in CODECS["video"]):
        return
    pt = max(c.payloadType for c in CODECS["video"]) + 1
    CODECS["video"] += [
        RTCRtpCodecParameters(mimeType="video/H265", clockRate=90000, payloadType=pt,
                              rtcpFeedback=[RTCRtcpFeedback(type="nack"), RTCRtcpFeedback(type="nack", parameter="pli"),
                                            RTCRtcpFeedback(type="goog-remb")]),
        RTCRtpCodecParameters(mimeType="video/rtx", clockRate=90000, payloadType=pt + 1, parameters={"apt": pt}),
    ]
    plain_depayload, plain_decoder = rtcrtpreceiver.depayload, rtcrtpreceiver.get_decoder
    rtcrtpreceiver.depayload = lambda codec, payload: \
        depayload(payload) if is_h265(codec) else plain_depayload(codec, payload)
    rtcrtpreceiver.get_decoder = lambda codec: H265Decoder() if is_h265(codec) else plain_decoder(codec)


def offer_codecs(transceiver, names):
    """The transceiver offers the named video codecs only, in this order (with retransmission)."""
    if "h265" in names:
        register()
    caps = RTCRtpReceiver.getCapabilities("video").codecs
    chosen = [c for n in names for c in caps if c.mimeType.lower() == "video/" + n]
    if not chosen:
        raise ValueError("no video codec among %s" % names)
    transceiver.setCodecPreferences(chosen + [c for c in caps if c.mimeType.lower() == "video/rtx"])

