// SDP offers from viewers (browsers and other WebRTC peers) and this host's answer.
// Only what a receive-only viewer with data channels offers is understood: BUNDLE, one
// ICE ufrag/pwd, a DTLS fingerprint, H.264/H.265/Opus payloads and the SCTP section in its
// current and its legacy ("DTLS/SCTP 5000" + sctpmap) forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "transport/rtc/error.h"

namespace transport::rtc::sdp {

struct Payload {
  std::uint8_t pt = 0;
  std::string codec;  // as in rtpmap, e.g. "H264", "opus"
  std::uint32_t clock = 0;
  std::uint32_t channels = 0;
  std::string fmtp;
  std::vector<std::string> feedback;  // rtcp-fb values without the payload type
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Media {
  std::string kind;  // "audio", "video", "application", or anything else
  std::uint16_t port = 0;
  std::string proto;
  std::string formats;  // the text after the third field of the m= line, trimmed
  std::string mid;
  std::string direction = "sendrecv";
  std::vector<Payload> payloads;
  std::vector<Extmap> extmaps;
  std::vector<std::string> candidates;  // "candidate:…" attribute values
  std::optional<std::string> ice_ufrag, ice_pwd, fingerprint, setup;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  bool legacy_sctp = false;  // "DTLS/SCTP <port>" with a=sctpmap
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
};

struct Offer {
  std::vector<std::string> bundle;  // mids of the BUNDLE group, in order
  std::vector<Media> media;
  // Effective values: the bundled sections' own ones, else the session level.
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:…"
  std::string setup;        // the DTLS role the viewer offers to take ("actpass", "passive", …); may be empty
};

// The section whose transport the others share: the first of the BUNDLE group, else the
// first section; nullptr for an offer without sections. Its candidates are the ones ICE uses.
const Media* lead_section(const Offer& o);

// The format list of one media line: the text after its third blank-separated field,
// trimmed; empty when the line has fewer than four fields.
std::string media_formats(std::string_view m_line);

common::Result<Offer, Error> parse_offer(std::string_view text);

struct AnswerParams {
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // "sha-256 AB:…"
  // This side's DTLS role: the client ("active") only toward a viewer that offered to be
  // the server ("passive"); otherwise the server.
  bool dtls_client = false;
  bool h264 = true;          // false: H.265
  std::uint32_t video_ssrc = 0, audio_ssrc = 0;
  std::string cname = "kavro";
  std::uint64_t session_id = 1;
  std::uint64_t session_version = 1;
  std::vector<std::string> candidates;  // local candidates known now, attribute values
  std::uint64_t max_message_size = 262144;
  // The H.264 stream the encoder makes, as a "profile-level-id" (from its sequence
  // parameter set): the payload picked is one whose profile decodes it, and the answer
  // names it. Empty: not known, the viewer's own line is answered.
  std::string h264_profile_level_id;
};

// What the answer settled for the stages.
struct Negotiated {
  std::optional<std::string> video_mid;
  std::optional<std::uint8_t> video_pt;
  std::optional<std::string> audio_mid;
  std::optional<std::uint8_t> audio_pt;
  std::optional<std::string> data_mid;
  std::uint16_t remote_sctp_port = 5000;
  std::uint64_t remote_max_message_size = 65536;
  std::vector<Extmap> video_extmaps, audio_extmaps;
};

struct Answer {
  std::string text;
  Negotiated negotiated;
};

// The RTP header extensions this host may use, by URI; the answer keeps the offer's ids.
const std::vector<std::string>& supported_extensions();

// The best H.264 (or H.265) payload of a video section: packetization-mode 1 first; then,
// when the stream's "profile-level-id" is known, a profile that decodes it (its own
// profile first), else constrained baseline before other profiles.
std::optional<std::uint8_t> pick_video_payload(const Media& m, bool h264,
                                               std::string_view stream_profile_level_id = {});
// The "profile-level-id" of an H.264 sequence parameter set (the NAL unit, header byte
// first): profile_idc, the constraint flags and level_idc in hex; nothing for a unit that
// is not a whole enough SPS.
std::optional<std::string> h264_profile_level_id(std::span<const std::uint8_t> sps);
std::optional<std::uint8_t> pick_opus_payload(const Media& m);

// Whether this side must take the DTLS client role toward the offer (RFC 8842): only when
// the viewer said it will be the server.
bool answers_active(const Offer& offer);

Answer render_answer(const Offer& offer, const AnswerParams& params);

// Fills an answer's media lines that came back without formats with the offer's list
// (or "0"), keeping every line ending.
std::string fill_empty_formats(std::string_view answer, std::string_view offer);

}  // namespace transport::rtc::sdp
