#include "transport/rtc/stack.h"

#include <openssl/rand.h>

#include <algorithm>

namespace transport::rtc {
namespace {

template <class T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::uint8_t mid_extension_id(const std::vector<sdp::Extmap>& exts) {
  for (const auto& e : exts)
    if (e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid" && e.id >= 1 && e.id <= 14) return std::uint8_t(e.id);
  return 0;
}

// The media time `since` after a frame stamped `rtp`, at `rate` ticks a second.
std::uint32_t extrapolate(std::uint32_t rtp, common::clock::Duration since, std::uint32_t rate) {
  if (since.count() <= 0) return rtp;
  const auto ticks = static_cast<unsigned __int128>(since.count()) * rate / 1'000'000'000u;
  return rtp + static_cast<std::uint32_t>(ticks);
}

// NACK answers: a packet goes again at most once per round trip; until consent checks
// have measured one, this is assumed.
constexpr common::clock::Duration kAssumedRoundTrip = std::chrono::milliseconds(100);
constexpr common::clock::Duration kMinResendGap = std::chrono::milliseconds(20);

}  // namespace

Stack::Stack(StackConfig config, dtls::Certificate cert)
    : config_(config),
      certificate_(std::move(cert)),
      ice_(ice::Credentials::random(), config.ice_limits, config.ice_timing) {
  video_.ssrc = random_value<std::uint32_t>() | 1;
  video_.clock_rate = 90000;
  audio_.ssrc = random_value<std::uint32_t>() | 2;
  audio_.clock_rate = 48000;
  cname_ = "kavro-" + std::to_string(random_value<std::uint32_t>());
}

common::Result<std::unique_ptr<Stack>, Error> Stack::create(StackConfig config, common::clock::Instant now) {
  auto cert = dtls::Certificate::generate();
  if (!cert.ok()) return common::err(cert.error().within("certificate"));
  std::unique_ptr<Stack> s(new Stack(config, std::move(cert.value())));
  s->next_report_ = now;
  return s;
}

common::Result<std::string, Error> Stack::accept_offer(common::clock::Instant now, const sdp::Offer& offer) {
  if (!dtls_) {
    auto fp = dtls::canonical_fingerprint(offer.fingerprint);
    if (!fp) return common::err(Error{"the offer's fingerprint cannot be checked: " + offer.fingerprint, ErrorKind::Offer});
    dtls::Config cfg;
    // The role is settled by the first offer and kept across ICE restarts (the association stays).
    dtls_role_ = sdp::answers_active(offer) ? dtls::Role::Client : dtls::Role::Server;
    cfg.role = dtls_role_;
    cfg.certificate = certificate_;
    cfg.remote_fingerprints = {*fp};
    auto ep = dtls::Endpoint::create(std::move(cfg));
    if (!ep.ok()) return common::err(ep.error().within("dtls"));
    dtls_.emplace(std::move(ep.value()));
    ice_.set_remote_credentials(now, offer.ice_ufrag, offer.ice_pwd);
  } else if (offer.ice_ufrag != ice_.remote_ufrag()) {
    ice_.restart(ice::Credentials::random(), offer.ice_ufrag, offer.ice_pwd);
  }
  sdp::AnswerParams p;
  p.ice_ufrag = ice_.local_credentials().ufrag;
  p.ice_pwd = ice_.local_credentials().pwd;
  p.fingerprint = certificate_.fingerprint();
  p.dtls_client = dtls_role_ == dtls::Role::Client;
  p.h264 = config_.h264;
  p.h264_profile_level_id = config_.h264_profile_level_id;
  p.video_ssrc = video_.ssrc;
  p.audio_ssrc = audio_.ssrc;
  p.cname = cname_;
  p.session_id = session_id_ ? session_id_ : (session_id_ = random_value<std::uint32_t>() | 1);
  p.session_version = ++session_version_;
  p.candidates = local_candidate_lines_;
  auto answer = sdp::render_answer(offer, p);
  bool first = !negotiated_once_;
  if (first) {
    negotiated_once_ = true;
    negotiated_ = answer.negotiated;
    auto stream = [&](std::uint8_t pt, std::uint32_t ssrc, const std::vector<sdp::Extmap>& exts,
                      const std::string& mid) {
      rtp::StreamConfig sc;
      sc.payload_type = pt;
      sc.ssrc = ssrc;
      sc.first_sequence = random_value<std::uint16_t>();
      sc.mid_extension_id = mid_extension_id(exts);
      sc.mid = mid;
      return sc;
    };
    if (negotiated_.video_mid && negotiated_.video_pt) {
      auto sc = stream(*negotiated_.video_pt, video_.ssrc, negotiated_.video_extmaps, *negotiated_.video_mid);
      if (config_.h264)
        h264_.emplace(sc);
      else
        h265_.emplace(sc);
    }
    if (negotiated_.audio_mid && negotiated_.audio_pt)
      opus_.emplace(stream(*negotiated_.audio_pt, audio_.ssrc, negotiated_.audio_extmaps, *negotiated_.audio_mid));
    // Sections that exist, resolved or not: the peer resolves the payload types.
    for (const auto& m : offer.media) {
      if (m.port == 0) continue;
      if (m.kind == "video" && !video_mid_seen_) {
        video_mid_seen_ = m.mid;
        events_.push_back(stack_event::MediaAdded{true, m.mid});
      } else if (m.kind == "audio" && !audio_mid_seen_) {
        audio_mid_seen_ = m.mid;
        events_.push_back(stack_event::MediaAdded{false, m.mid});
      }
    }
  }
  if (const sdp::Media* lead = sdp::lead_section(offer))
    for (const auto& line : lead->candidates)
      if (auto c = ice::Candidate::parse(line); c.ok()) ice_.add_remote_candidate(*c);
  pump(now);
  return answer.text;
}

bool Stack::add_local_candidate(const ice::Candidate& c) {
  if (!ice_.add_local_candidate(c)) return false;
  local_candidate_lines_.push_back(c.to_sdp());
  return true;
}

void Stack::invalidate_local_candidate(const ice::Candidate& c) { ice_.invalidate_local_candidate(c); }

bool Stack::add_remote_candidate(const ice::Candidate& c) { return ice_.add_remote_candidate(c); }

std::optional<std::pair<Addr, Addr>> Stack::selected_path() const {
  if (auto s = ice_.selected()) return s;
  // Before our own check on the viewer's pair completes, answer where its DTLS came from
  // (the agent only lets data in from addresses that passed an authenticated check).
  if (ice_.state() != ice::State::Failed && last_data_source_ && last_data_local_)
    return std::make_pair(*last_data_local_, *last_data_source_);
  return std::nullopt;
}

std::optional<std::string> Stack::handle_datagram(common::clock::Instant now, const Addr& from, const Addr& to,
                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::string("an empty datagram");
  std::uint8_t b0 = bytes[0];
  auto input = ice_.handle_datagram(now, from, to, bytes);
  if (b0 <= 3) {
    pump(now);
    if (input == ice::Agent::Input::Rejected) return std::string("a stun message that is not a check of this peer");
    return std::nullopt;
  }
  if (input != ice::Agent::Input::Data) return "a datagram from " + from.to_string() + ", which ice has not checked";
  last_data_source_ = from;
  last_data_local_ = to;
  if (b0 >= 20 && b0 <= 63) {
    if (!dtls_) return std::string("dtls before any offer");
    dtls_->handle_datagram(now, bytes);
    pump(now);
    return std::nullopt;
  }
  if (b0 >= 128 && b0 <= 191) {
    if (!rtcp::is_rtcp(bytes)) return std::nullopt;  // the viewer sends no media we read
    if (!srtp_) return std::string("srtcp before the keys");
    std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
    buf.resize(bytes.size() + srtp::kMaxTrailer);
    auto n = srtp_->unprotect_rtcp(buf, bytes.size());
    if (!n.ok()) return "srtcp: " + n.error().message;
    on_rtcp(now, std::span<std::uint8_t>(buf.data(), *n));
    pump(now);
    return std::nullopt;
  }
  return "a datagram with first byte " + std::to_string(b0);
}

void Stack::on_rtcp(common::clock::Instant now, std::span<std::uint8_t> packet) {
  auto parsed = rtcp::parse(packet);
  if (!parsed) return;
  for (const auto& item : parsed->items) {
    if (const auto* key = std::get_if<rtcp::item::KeyframeRequest>(&item)) {
      if (key->media_ssrc != video_.ssrc) continue;  // a stream that is not ours
      if (key->full_intra) {
        if (last_fir_sequence_ == key->sequence) continue;  // a retransmitted request
        last_fir_sequence_ = key->sequence;
      }
      // One key frame answers every request that comes within a frame interval of the first.
      if (last_keyframe_request_ && now - *last_keyframe_request_ < frame_interval_) continue;
      last_keyframe_request_ = now;
      events_.push_back(stack_event::KeyframeRequest{});
    } else if (const auto* rx = std::get_if<rtcp::item::Reception>(&item)) {
      if (rx->media_ssrc == video_.ssrc) events_.push_back(stack_event::ReceptionReport{rx->highest, rx->lost});
    } else if (const auto* nack = std::get_if<rtcp::item::Nack>(&item)) {
      if (nack->media_ssrc != video_.ssrc) continue;
      auto path = selected_path();
      if (!path) continue;
      const auto round_trip = std::clamp(ice_.round_trip().value_or(kAssumedRoundTrip), kMinResendGap,
                                         rtcp::SendHistory::kWindow);
      for (auto seq : nack->sequences)
        if (auto pkt = video_history_.resend(now, seq, round_trip))
          out_.push_back({path->first, path->second, std::vector<std::uint8_t>(pkt->begin(), pkt->end()), true});
    }
  }
}

void Stack::handle_timeout(common::clock::Instant now) {
  ice_.handle_timeout(now);
  if (dtls_) dtls_->handle_timeout(now);
  if (sctp_) sctp_->handle_timeout(now);
  sender_reports(now);
  pump(now);
}

void Stack::send_app(std::span<const std::uint8_t> bytes) {
  auto path = selected_path();
  if (!path) return;  // DTLS retransmits once a path exists
  out_.push_back({path->first, path->second, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void Stack::pump(common::clock::Instant now) {
  for (int round = 0; round < 8; ++round) {
    bool progress = false;
    while (auto e = ice_.poll_event()) {
      if (e->kind == ice::Event::Kind::StateChanged) events_.push_back(stack_event::IceConnectivity{e->state});
    }
    while (auto t = ice_.poll_transmit()) out_.push_back(std::move(*t));
    // As the client this side speaks first, once ICE has a path to speak on.
    if (dtls_ && dtls_role_ == dtls::Role::Client && dtls_->state() == dtls::State::New && selected_path()) {
      dtls_->start(now);
      progress = true;
    }
    if (dtls_) {
      while (auto ev = dtls_->poll_event()) {
        progress = true;
        if (std::holds_alternative<dtls::event::Connected>(*ev)) {
          const auto& keying = dtls_->srtp_keying();
          if (!keying) {
            events_.push_back(stack_event::Closed{"dtls gave no srtp keys"});
            closed_ = true;
            continue;
          }
          auto s = srtp::Session::create(*keying);
          if (!s.ok()) {
            events_.push_back(stack_event::Closed{"srtp: " + s.error().message});
            closed_ = true;
            continue;
          }
          srtp_.emplace(std::move(s.value()));
          if (negotiated_.data_mid) {
            sctp::Config sc;
            sc.remote_port = negotiated_.remote_sctp_port;
            sc.dtls_client = dtls_role_ == dtls::Role::Client;
            sc.remote_max_message_size = negotiated_.remote_max_message_size;
            auto a = sctp::Association::create(sc);
            if (a.ok()) {
              sctp_.emplace(std::move(a.value()));
              (void)sctp_->connect(now);
            }
          }
          events_.push_back(stack_event::Connected{});
        } else if (auto* d = std::get_if<dtls::event::Data>(&*ev)) {
          if (sctp_) sctp_->handle_packet(now, d->bytes);
        } else if (std::holds_alternative<dtls::event::Closed>(*ev)) {
          if (!closed_) events_.push_back(stack_event::Closed{"the viewer closed dtls"});
          closed_ = true;
        } else if (auto* f = std::get_if<dtls::event::Failed>(&*ev)) {
          if (!closed_) events_.push_back(stack_event::Closed{"dtls: " + f->reason});
          closed_ = true;
        }
      }
    }
    if (sctp_) {
      while (auto ev = sctp_->poll_event()) {
        progress = true;
        if (auto* o = std::get_if<sctp::event::ChannelOpen>(&*ev)) {
          events_.push_back(stack_event::ChannelOpen{o->channel.stream, o->channel.label});
        } else if (auto* m = std::get_if<sctp::event::Message>(&*ev)) {
          events_.push_back(stack_event::ChannelData{m->stream, m->binary, std::move(m->data)});
        } else if (auto* c = std::get_if<sctp::event::ChannelClosed>(&*ev)) {
          events_.push_back(stack_event::ChannelClosed{c->stream});
        } else if (auto* cl = std::get_if<sctp::event::Closed>(&*ev)) {
          if (!closed_) events_.push_back(stack_event::Closed{"sctp: " + cl->reason});
          closed_ = true;
        }
      }
      while (auto pkt = sctp_->poll_packet()) {
        progress = true;
        if (dtls_) (void)dtls_->send(*pkt);
      }
    }
    if (dtls_)
      while (auto d = dtls_->poll_datagram()) send_app(*d);
    if (!progress) break;
  }
}

std::optional<Transmit> Stack::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<StackEvent> Stack::poll_event() {
  if (events_.empty()) return std::nullopt;
  StackEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<common::clock::Instant> Stack::next_timeout() const {
  std::optional<common::clock::Instant> t = ice_.poll_timeout();
  auto take = [&](std::optional<common::clock::Instant> i) {
    if (i && (!t || *i < *t)) t = i;
  };
  if (dtls_) take(dtls_->next_timeout());
  if (sctp_) take(sctp_->next_timeout());
  if (srtp_ && (video_.sent || audio_.sent)) take(next_report_);
  return t;
}

bool Stack::channels_usable() const { return sctp_ && sctp_->connected() && !closed_; }

bool Stack::channel_open(std::uint16_t id) const { return sctp_ && sctp_->channels().count(id) > 0; }

std::size_t Stack::send_buffer_room() const {
  if (!sctp_) return 0;
  std::size_t cap = sctp::Config{}.send_buffer, used = sctp_->buffered_amount();
  return used >= cap ? 0 : cap - used;
}

sctp::SendResult Stack::send_channel(std::uint16_t id, bool binary, std::span<const std::uint8_t> data) {
  if (!sctp_) return sctp::SendResult::Failed;
  auto r = sctp_->send(id, binary, data);
  while (auto pkt = sctp_->poll_packet())
    if (dtls_) (void)dtls_->send(*pkt);
  if (dtls_)
    while (auto d = dtls_->poll_datagram()) send_app(*d);
  return r;
}

common::Status<Error> Stack::send_rtp(common::clock::Instant now, rtp::PacketList& packets,
                                            rtcp::SendHistory* history) {
  auto path = selected_path();
  if (!srtp_ || !path) return common::err(Error{"not connected", ErrorKind::NotConnected});
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto n = srtp_->protect_rtp(packets.slot(i), packets.length(i));
    if (!n.ok()) return common::err(n.error().within("srtp"));
    auto pkt = packets.slot(i).first(*n);
    if (history) history->record(now, std::uint16_t(pkt[2] << 8 | pkt[3]), pkt);
    out_.push_back({path->first, path->second, std::vector<std::uint8_t>(pkt.begin(), pkt.end())});
  }
  return common::ok;
}

common::Status<Error> Stack::write_video(common::clock::Instant now, std::span<const std::uint8_t> au,
                                         std::uint32_t rtp_time, rtp::FrameCut* cut) {
  packets_.clear();
  if (!h264_ && !h265_) return common::err(Error{"no video section", ErrorKind::NoMedia});
  if (cut && h264_)
    h264_->packetize(au, rtp_time, *cut, packets_);
  else if (cut)
    h265_->packetize(au, rtp_time, *cut, packets_);
  else if (h264_)
    h264_->packetize(au, rtp_time, packets_);
  else
    h265_->packetize(au, rtp_time, packets_);
  // Sender reports count payload octets: no header, extension or padding.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < packets_.size(); ++i) {
    rtp::Parsed parsed;
    if (rtp::parse(packets_.packet(i), parsed)) bytes += parsed.payload.size();
  }
  auto r = send_rtp(now, packets_, &video_history_);
  if (!r.ok()) return r;
  video_.sent = true;
  video_.last_rtp = rtp_time;
  video_.last_write = now;
  video_.packets += std::uint32_t(packets_.size());
  video_.octets += std::uint32_t(bytes);
  return common::ok;
}

std::optional<std::uint16_t> Stack::video_next_sequence() const {
  if (h264_) return h264_->writer().next_sequence();
  if (h265_) return h265_->writer().next_sequence();
  return std::nullopt;
}

common::Status<Error> Stack::write_audio(common::clock::Instant now, std::span<const std::uint8_t> opus,
                                               std::uint32_t rtp_time) {
  if (!opus_) return common::err(Error{"no audio section", ErrorKind::NoMedia});
  packets_.clear();
  if (!opus_->packetize(opus, rtp_time, packets_)) return common::err(Error{"opus packet too large", ErrorKind::TooLarge});
  auto r = send_rtp(now, packets_, nullptr);
  if (!r.ok()) return r;
  audio_.sent = true;
  audio_.last_rtp = rtp_time;
  audio_.last_write = now;
  audio_.packets += 1;
  audio_.octets += std::uint32_t(opus.size());
  return common::ok;
}

void Stack::sender_reports(common::clock::Instant now) {
  if (!srtp_ || now < next_report_) return;
  next_report_ = now + std::chrono::seconds(1);
  auto path = selected_path();
  if (!path || !config_.ntp_clock) return;
  // Both times name the same instant: the report's, with the media time carried on from
  // the last frame.
  const std::uint64_t ntp = config_.ntp_clock(now);
  for (Track* t : {&video_, &audio_}) {
    if (!t->sent) continue;
    const std::uint32_t rtp_now = extrapolate(t->last_rtp, now - t->last_write, t->clock_rate);
    rtcp::SenderInfo info{t->ssrc, ntp, rtp_now, t->packets, t->octets};
    auto sr = rtcp::sender_report(info, cname_);
    sr.resize(sr.size() + srtp::kMaxTrailer);
    auto n = srtp_->protect_rtcp(sr, sr.size() - srtp::kMaxTrailer);
    if (!n.ok()) continue;
    sr.resize(*n);
    out_.push_back({path->first, path->second, std::move(sr)});
  }
}

std::optional<std::string> Stack::remote_fingerprint() const {
  if (!dtls_) return std::nullopt;
  return dtls_->remote_fingerprint();
}

}  // namespace transport::rtc
