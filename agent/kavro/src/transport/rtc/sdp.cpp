#include "transport/rtc/sdp.h"

#include "transport/rtc/text_fields.h"

#include <algorithm>
#include <charconv>

namespace transport::rtc::sdp {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines without their line feed and one carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Payload* payload_of(Media& m, std::string_view pt_text) {
  std::uint8_t pt = 0;
  if (!text::to_num(pt_text, pt)) return nullptr;
  for (auto& p : m.payloads)
    if (p.pt == pt) return &p;
  m.payloads.push_back(Payload{pt, {}, 0, 0, {}, {}});
  return &m.payloads.back();
}

std::string fmtp_param(std::string_view fmtp, std::string_view key) {
  for (std::size_t i = 0; i < fmtp.size();) {
    auto semi = fmtp.find(';', i);
    auto item = trim(fmtp.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && text::iequals(trim(item.substr(0, eq)), key))
      return std::string(trim(item.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return {};
}

struct ProfileLevel {
  unsigned idc = 0, iop = 0, level = 0;
};

std::optional<ProfileLevel> parse_profile_level(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  unsigned v[3];
  for (int i = 0; i < 3; ++i) {
    const char* at = text.data() + 2 * i;
    auto [end, ec] = std::from_chars(at, at + 2, v[i], 16);
    if (ec != std::errc() || end != at + 2) return std::nullopt;
  }
  return ProfileLevel{v[0], v[1], v[2]};
}

enum class H264Profile : std::uint8_t { ConstrainedBaseline, Baseline, Main, High, Other };

H264Profile profile_of(const ProfileLevel& p) {
  if ((p.idc == 0x42 && (p.iop & 0x40)) || (p.idc == 0x4d && (p.iop & 0x80))) return H264Profile::ConstrainedBaseline;
  if (p.idc == 0x42) return H264Profile::Baseline;
  if (p.idc == 0x4d) return H264Profile::Main;
  if (p.idc == 0x64) return H264Profile::High;
  return H264Profile::Other;
}

// Whether a decoder of profile `receiver` takes a stream of profile `stream`.
bool decodes(H264Profile receiver, H264Profile stream) {
  using P = H264Profile;
  switch (receiver) {
    case P::ConstrainedBaseline: return stream == P::ConstrainedBaseline;
    case P::Baseline: return stream == P::ConstrainedBaseline || stream == P::Baseline;
    case P::Main: return stream == P::ConstrainedBaseline || stream == P::Main;
    case P::High: return stream == P::ConstrainedBaseline || stream == P::Main || stream == P::High;
    case P::Other: return false;
  }
  return false;
}

int h264_score(const Payload& p, const std::optional<ProfileLevel>& stream) {
  int score = 0;
  if (fmtp_param(p.fmtp, "packetization-mode") == "1") score += 100;
  std::string text = fmtp_param(p.fmtp, "profile-level-id");
  const ProfileLevel offered = parse_profile_level(text.empty() ? "42000a" : text).value_or(ProfileLevel{});
  const bool asymmetry = fmtp_param(p.fmtp, "level-asymmetry-allowed") == "1";
  if (stream) {
    const H264Profile mine = profile_of(*stream), theirs = profile_of(offered);
    if (decodes(theirs, mine)) score += 40;
    if (theirs == mine) score += 4;
    if (asymmetry || offered.level >= stream->level) score += 2;
  } else {
    static constexpr int kByProfile[] = {30, 20, 10, 5, 0};
    score += kByProfile[int(profile_of(offered))];
  }
  if (asymmetry) score += 1;
  return score;
}

// The format parameters with `key` set to `value` (replaced where present, else added).
std::string with_fmtp_param(std::string_view fmtp, std::string_view key, std::string_view value) {
  std::string out;
  bool set = false;
  for (std::size_t i = 0; i <= fmtp.size();) {
    auto semi = fmtp.find(';', i);
    auto item = trim(fmtp.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
    auto eq = item.find('=');
    if (!item.empty()) {
      if (!out.empty()) out += ';';
      if (eq != std::string_view::npos && text::iequals(trim(item.substr(0, eq)), key)) {
        out += std::string(key) + "=" + std::string(value);
        set = true;
      } else {
        out += item;
      }
    }
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  if (!set) out += (out.empty() ? "" : ";") + std::string(key) + "=" + std::string(value);
  return out;
}

const Media* first_bundled(const Offer& o) {
  for (const auto& m : o.media)
    if (!o.bundle.empty() && m.mid == o.bundle.front()) return &m;
  return o.media.empty() ? nullptr : &o.media.front();
}

// The offer refused, with why.
Error bad_offer(std::string text) { return Error{std::move(text), ErrorKind::Offer}; }

}  // namespace

const Media* lead_section(const Offer& o) {
  for (const auto& m : o.media)
    if (!o.bundle.empty() && m.mid == o.bundle.front()) return &m;
  return o.media.empty() ? nullptr : &o.media.front();
}

std::string media_formats(std::string_view line) {
  line = trim(line);
  int seen = 0;
  std::size_t i = 0;
  while (i < line.size() && seen < 3) {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;  // the field
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;  // blanks after it
    ++seen;
  }
  if (seen < 3) return {};
  return std::string(trim(line.substr(i)));
}

common::Result<Offer, Error> parse_offer(std::string_view text) {
  Offer o;
  std::optional<std::string> s_ufrag, s_pwd, s_fp, s_setup;
  Media* cur = nullptr;
  int n = 0;
  for (auto line : lines_of(text)) {
    ++n;
    line = trim(line);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return common::err(bad_offer("line " + std::to_string(n) + " is not type=value"));
    char type = line[0];
    std::string_view v = line.substr(2);
    if (type == 'm') {
      auto f = text::fields(v);
      if (f.size() < 3) return common::err(bad_offer("line " + std::to_string(n) + ": bad media line"));
      Media m;
      m.kind = std::string(f[0]);
      auto port_text = f[1].substr(0, f[1].find('/'));
      if (!text::to_num(port_text, m.port)) return common::err(bad_offer("line " + std::to_string(n) + ": bad media port"));
      m.proto = std::string(f[2]);
      m.formats = media_formats(line);
      if (m.proto.find("SCTP") != std::string::npos && m.proto.find("UDP/") != 0 && m.proto.find("TCP/") != 0) {
        m.legacy_sctp = true;
        std::uint16_t p = 0;
        if (f.size() > 3 && text::to_num(f[3], p)) m.sctp_port = p;
      }
      o.media.push_back(std::move(m));
      cur = &o.media.back();
      continue;
    }
    if (type != 'a') continue;
    auto colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    std::string_view val = colon == std::string_view::npos ? std::string_view() : trim(v.substr(colon + 1));
    if (name == "group") {
      auto f = text::fields(val);
      if (!f.empty() && f[0] == "BUNDLE" && o.bundle.empty())
        for (std::size_t i = 1; i < f.size(); ++i) o.bundle.emplace_back(f[i]);
    } else if (name == "ice-ufrag") {
      (cur ? cur->ice_ufrag : s_ufrag) = std::string(val);
    } else if (name == "ice-pwd") {
      (cur ? cur->ice_pwd : s_pwd) = std::string(val);
    } else if (name == "fingerprint") {
      (cur ? cur->fingerprint : s_fp) = std::string(val);
    } else if (name == "setup") {
      (cur ? cur->setup : s_setup) = std::string(val);
    } else if (!cur) {
      continue;
    } else if (name == "mid") {
      cur->mid = std::string(val);
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      cur->direction = std::string(name);
    } else if (name == "rtcp-mux") {
      cur->rtcp_mux = true;
    } else if (name == "rtcp-rsize") {
      cur->rtcp_rsize = true;
    } else if (name == "candidate") {
      cur->candidates.push_back("candidate:" + std::string(val));
    } else if (name == "sctp-port") {
      std::uint16_t p = 0;
      if (text::to_num(val, p)) cur->sctp_port = p;
    } else if (name == "max-message-size") {
      std::uint64_t mm = 0;
      if (text::to_num(val, mm)) cur->max_message_size = mm;
    } else if (name == "sctpmap") {
      auto f = text::fields(val);
      std::uint16_t p = 0;
      if (!f.empty() && text::to_num(f[0], p)) cur->sctp_port = p;
      cur->legacy_sctp = true;
    } else if (name == "rtpmap") {
      auto f = text::fields(val);
      if (f.size() < 2) continue;
      Payload* p = payload_of(*cur, f[0]);
      if (!p) continue;
      std::string_view enc = f[1];
      auto s1 = enc.find('/');
      p->codec = std::string(enc.substr(0, s1));
      if (s1 != std::string_view::npos) {
        auto rest = enc.substr(s1 + 1);
        auto s2 = rest.find('/');
        text::to_num(rest.substr(0, s2), p->clock);
        if (s2 != std::string_view::npos) text::to_num(rest.substr(s2 + 1), p->channels);
      }
    } else if (name == "fmtp") {
      auto sp = val.find(' ');
      if (sp == std::string_view::npos) continue;
      if (Payload* p = payload_of(*cur, val.substr(0, sp))) p->fmtp = std::string(trim(val.substr(sp + 1)));
    } else if (name == "rtcp-fb") {
      auto sp = val.find(' ');
      if (sp == std::string_view::npos || val.substr(0, sp) == "*") continue;
      if (Payload* p = payload_of(*cur, val.substr(0, sp))) p->feedback.emplace_back(trim(val.substr(sp + 1)));
    } else if (name == "extmap") {
      auto f = text::fields(val);
      if (f.size() < 2) continue;
      int id = 0;
      if (!text::to_num(f[0].substr(0, f[0].find('/')), id)) continue;
      cur->extmaps.push_back({id, std::string(f[1])});
    }
  }
  if (o.media.empty()) return common::err(bad_offer("the offer has no media sections"));
  const Media* lead = first_bundled(o);
  auto pick = [&](const std::optional<std::string> Media::*field, const std::optional<std::string>& session) {
    if (lead && lead->*field) return *(lead->*field);
    for (const auto& m : o.media)
      if (m.*field) return *(m.*field);
    return session.value_or(std::string());
  };
  o.ice_ufrag = pick(&Media::ice_ufrag, s_ufrag);
  o.ice_pwd = pick(&Media::ice_pwd, s_pwd);
  o.fingerprint = pick(&Media::fingerprint, s_fp);
  o.setup = pick(&Media::setup, s_setup);
  if (o.ice_ufrag.empty() || o.ice_pwd.empty()) return common::err(bad_offer("the offer has no ice credentials"));
  if (o.fingerprint.empty()) return common::err(bad_offer("the offer has no dtls fingerprint"));
  return o;
}

const std::vector<std::string>& supported_extensions() {
  static const std::vector<std::string> kUris = {
      "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
      "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "urn:ietf:params:rtp-hdrext:sdes:mid",
      "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "urn:3gpp:video-orientation",
  };
  return kUris;
}

std::optional<std::uint8_t> pick_video_payload(const Media& m, bool h264, std::string_view stream_profile_level_id) {
  const auto stream = parse_profile_level(stream_profile_level_id);
  const Payload* best = nullptr;
  int best_score = -1;
  for (const auto& p : m.payloads) {
    if (!text::iequals(p.codec, h264 ? "H264" : "H265") || p.clock != 90000) continue;
    int score = h264 ? h264_score(p, stream) : 0;
    if (score > best_score) {
      best = &p;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return best->pt;
}

std::optional<std::string> h264_profile_level_id(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 1; i <= 3; ++i) {
    out += kHex[sps[i] >> 4];
    out += kHex[sps[i] & 0xF];
  }
  return out;
}

std::optional<std::uint8_t> pick_opus_payload(const Media& m) {
  for (const auto& p : m.payloads)
    if (text::iequals(p.codec, "opus") && p.clock == 48000) return p.pt;
  return std::nullopt;
}

bool answers_active(const Offer& offer) { return text::iequals(offer.setup, "passive"); }

Answer render_answer(const Offer& offer, const AnswerParams& a) {
  Answer out;
  Negotiated& neg = out.negotiated;
  std::string body;
  std::vector<std::string> accepted_mids;
  auto common_attrs = [&](const Media& m) {
    std::string s = "c=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + a.ice_ufrag + "\r\na=ice-pwd:" + a.ice_pwd + "\r\na=ice-options:trickle\r\n";
    s += "a=fingerprint:" + a.fingerprint + (a.dtls_client ? "\r\na=setup:active\r\n" : "\r\na=setup:passive\r\n");
    s += "a=mid:" + m.mid + "\r\n";
    return s;
  };
  auto candidates = [&]() {
    std::string s;
    for (const auto& c : a.candidates) s += "a=" + c + "\r\n";
    return s;
  };
  auto reject = [&](const Media& m) {
    body += "m=" + m.kind + " 0 " + m.proto + " " + (m.formats.empty() ? "0" : m.formats) + "\r\n";
    body += "c=IN IP4 0.0.0.0\r\na=mid:" + m.mid + "\r\n";
    if (m.kind == "audio" || m.kind == "video") body += "a=inactive\r\n";
  };
  auto rtp_section = [&](const Media& m, std::uint8_t pt, bool video, std::uint32_t ssrc,
                         std::vector<Extmap>& ext_out) {
    const Payload* p = nullptr;
    for (const auto& q : m.payloads)
      if (q.pt == pt) p = &q;
    body += "m=" + m.kind + " 9 " + m.proto + " " + std::to_string(pt) + "\r\n";
    body += common_attrs(m);
    body += "a=rtcp:9 IN IP4 0.0.0.0\r\n";
    for (const auto& e : m.extmaps) {
      const auto& uris = supported_extensions();
      if (std::find(uris.begin(), uris.end(), e.uri) == uris.end()) continue;
      body += "a=extmap:" + std::to_string(e.id) + " " + e.uri + "\r\n";
      ext_out.push_back(e);
    }
    bool sends = m.direction == "recvonly" || m.direction == "sendrecv";
    body += sends ? "a=sendonly\r\n" : "a=inactive\r\n";
    std::string track = video ? "kavro-video" : "kavro-audio";
    body += "a=msid:kavro " + track + "\r\n";
    body += "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) body += "a=rtcp-rsize\r\n";
    if (video) {
      body += "a=rtpmap:" + std::to_string(pt) + " " + p->codec + "/90000\r\n";
      for (const auto& fb : p->feedback)
        if (fb == "nack" || fb == "nack pli" || fb == "ccm fir")
          body += "a=rtcp-fb:" + std::to_string(pt) + " " + fb + "\r\n";
      std::string fmtp = p->fmtp;
      // The answer describes the stream this side sends.
      if (a.h264 && parse_profile_level(a.h264_profile_level_id))
        fmtp = with_fmtp_param(fmtp, "profile-level-id", a.h264_profile_level_id);
      if (!fmtp.empty()) body += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
    } else {
      body += "a=rtpmap:" + std::to_string(pt) + " opus/48000/2\r\n";
      for (const auto& fb : p->feedback)
        if (fb == "transport-cc") body += "a=rtcp-fb:" + std::to_string(pt) + " " + fb + "\r\n";
      body += "a=fmtp:" + std::to_string(pt) + " minptime=10;stereo=1;sprop-stereo=1;useinbandfec=1;usedtx=0\r\n";
    }
    if (sends) {
      body += "a=ssrc:" + std::to_string(ssrc) + " cname:" + a.cname + "\r\n";
      body += "a=ssrc:" + std::to_string(ssrc) + " msid:kavro " + track + "\r\n";
    }
    body += candidates();
    accepted_mids.push_back(m.mid);
    return sends;
  };
  for (const auto& m : offer.media) {
    if (m.port == 0) {
      reject(m);
      continue;
    }
    if (m.kind == "video" && !neg.video_mid) {
      if (auto pt = pick_video_payload(m, a.h264, a.h264_profile_level_id)) {
        if (rtp_section(m, *pt, true, a.video_ssrc, neg.video_extmaps)) {
          neg.video_mid = m.mid;
          neg.video_pt = pt;
        }
        continue;
      }
    } else if (m.kind == "audio" && !neg.audio_mid) {
      if (auto pt = pick_opus_payload(m)) {
        if (rtp_section(m, *pt, false, a.audio_ssrc, neg.audio_extmaps)) {
          neg.audio_mid = m.mid;
          neg.audio_pt = pt;
        }
        continue;
      }
    } else if (m.kind == "application" && !neg.data_mid && m.proto.find("SCTP") != std::string::npos) {
      neg.data_mid = m.mid;
      neg.remote_sctp_port = m.sctp_port.value_or(5000);
      neg.remote_max_message_size = m.max_message_size.value_or(65536);
      if (m.legacy_sctp) {
        body += "m=application 9 " + m.proto + " 5000\r\n" + common_attrs(m);
        body += "a=sctpmap:5000 webrtc-datachannel 1024\r\n";
      } else {
        body += "m=application 9 " + m.proto + " webrtc-datachannel\r\n" + common_attrs(m);
        body += "a=sctp-port:5000\r\na=max-message-size:" + std::to_string(a.max_message_size) + "\r\n";
      }
      body += candidates();
      accepted_mids.push_back(m.mid);
      continue;
    }
    reject(m);
  }
  std::string head = "v=0\r\no=- " + std::to_string(a.session_id) + " " + std::to_string(a.session_version) +
                     " IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (!offer.bundle.empty() && !accepted_mids.empty()) {
    head += "a=group:BUNDLE";
    for (const auto& mid : accepted_mids) head += " " + mid;
    head += "\r\n";
  }
  head += "a=msid-semantic: WMS kavro\r\n";
  out.text = head + body;
  return out;
}

std::string fill_empty_formats(std::string_view answer, std::string_view offer) {
  auto is_media = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    return l.size() >= 2 && l.starts_with("m=");
  };
  auto offer_lines = lines_of(offer);
  std::size_t oi = 0;
  std::string out;
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl == std::string_view::npos ? answer.size() : nl + 1);
    answer.remove_prefix(line.size());
    if (!is_media(line)) {
      out += line;
      continue;
    }
    std::string offer_list;
    while (oi < offer_lines.size()) {
      auto ol = offer_lines[oi++];
      if (!ol.empty() && is_media(ol)) {
        offer_list = media_formats(ol);
        break;
      }
    }
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    std::string_view ending = line.substr(body.size());
    if (!media_formats(body).empty()) {
      out += line;
      continue;
    }
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
    out += std::string(body) + " " + (offer_list.empty() ? "0" : offer_list) + std::string(ending);
  }
  return out;
}

}  // namespace transport::rtc::sdp
