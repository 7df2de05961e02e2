// The room and the service: control lines, re-dials, room traffic and its effects,
// admission, offers and peer binding, and how viewers and the session end.
#include <algorithm>
#include <cctype>

#include "bundle/keys.h"
#include "common/log.h"
#include "common/overload.h"
#include "common/secret.h"
#include "common/text.h"
#include "session/host/live.h"
#include "signal/dial.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
namespace client = kavro::signal::client;
namespace msg = kavro::signal::messages;
using kavro::signal::admission::DenialReason;

using common::Overload;

// Which host event a denial becomes.
ipc::HostEventKind denial_kind(DenialReason r) {
  switch (r) {
    case DenialReason::Expired: return ipc::HostEventKind::LeaseExpired;
    case DenialReason::FpMissing:
    case DenialReason::FpMismatch:
    case DenialReason::OfferFingerprintMissing: return ipc::HostEventKind::FpMismatch;
    case DenialReason::TooManyViewers:
    case DenialReason::JoinTooSoon:
    case DenialReason::JoinRateExceeded: return ipc::HostEventKind::JoinRefused;
    default: return ipc::HostEventKind::JwtRejected;
  }
}

struct OfferedAddresses {
  std::vector<transport::Addr> toward;  // IPv4 of the UDP host candidates, then of the server-reflexive ones
  bool loopback = false;                // a UDP candidate of any type (a relayed one too) on loopback
};

OfferedAddresses offer_addresses(std::string_view sdp) {
  OfferedAddresses out;
  std::vector<transport::Addr> host, srflx;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    constexpr std::string_view kPrefix = "a=candidate:";
    if (!line.starts_with(kPrefix)) continue;
    std::vector<std::string_view> f = common::split_whitespace(line.substr(kPrefix.size()));
    if (f.size() < 8 || common::ascii_lower(f[2]) != "udp" || f[6] != "typ") continue;
    auto a = transport::Addr::parse_ip(f[4], 0);
    if (!a || a->v6) continue;
    if (f[7] == "host") host.push_back(*a);
    if (f[7] == "srflx") srflx.push_back(*a);
    out.loopback = out.loopback || a->is_loopback();
  }
  host.insert(host.end(), srflx.begin(), srflx.end());
  out.toward = std::move(host);
  return out;
}

}  // namespace

void Live::announce() { send(client_.host_ready(std::nullopt)); }

// ---- service lines and re-dials ----

std::optional<End> Live::take_service_lines() {
  for (;;) {
    auto item = ports_.from_service.try_recv();
    if (!item && item.error() == common::queue::RecvError::Empty) return std::nullopt;
    if (!item || std::holds_alternative<StdinClosed>(*item)) {
      common::log::info(T, "kavro: stdin closed, the service is gone");
      return teardown({Outcome::Ended, ipc::ExitReason::Kill}, ipc::LeftReason::Restart);
    }
    auto& control = std::get<ipc::Control>(*item);
    if (auto* kill = std::get_if<ipc::Kill>(&control)) {
      if (kill->sid && *kill->sid != setup_.sid) {
        common::log::info(T, "kavro: a kill for another session ignored");
        continue;
      }
      return teardown({Outcome::Ended, ipc::ExitReason::Kill},
                      kill->reason == ipc::KillReason::ServiceStop ? ipc::LeftReason::Restart : ipc::LeftReason::Kill);
    }
    if (auto* sas = std::get_if<ipc::SasResult>(&control)) {
      if (!pending_sas_) {
        common::log::warn(T, "kavro: unexpected sas_result ok={}", sas->ok);
        continue;
      }
      auto [feature, viewer] = std::exchange(pending_sas_, std::nullopt).value();
      if (Viewer* v = find(viewer)) write_control(*v, {msg::channel::SasResult{sas->ok}});
      route_sas_result(feature, sas->ok);
      continue;
    }
    auto& token = std::get<ipc::Token>(control);
    auto handshake = kavro::signal::dial::Handshake::with_token(setup_.signal_url, setup_.site, setup_.machine,
                                                                token.host_token.view());
    if (!handshake) {
      common::log::warn(T, "kavro: token refresh refused, room unchanged ({})",
                        kavro::signal::dial::to_string(handshake.error()));
      continue;
    }
    auto [tx, rx] = common::queue::one_slot<RedialResult>();
    redial_.emplace(std::move(rx));
    if (waker_) redial_->wake(waker_);
    auto started = ports_.redialer->start(setup_.signal_url, setup_.site, setup_.machine,
                                          std::move(token.host_token), std::move(tx));
    if (!started) common::log::warn(T, "kavro: could not start the re-dial ({}); keeping the old socket", started.error());
  }
}

void Live::take_redial() {
  if (!redial_) return;
  auto r = redial_->try_recv();
  if (!r && r.error() == common::queue::RecvError::Empty) return;
  RedialResult result = r ? std::move(*r) : RedialResult(std::string("the dial thread ended"));
  redial_.reset();
  if (auto* text = std::get_if<std::string>(&result)) {
    common::log::warn(T, "kavro: re-dial with the fresh token failed ({}); keeping the old socket", *text);
    return;
  }
  unwatch_room();
  ports_.room = std::move(std::get<std::unique_ptr<RoomLink>>(result));
  watch_room();
  room_due_ = true;
  if (!signal_lost_) {
    common::log::info(T, "kavro: room re-dialed with a fresh host token");
  } else {
    auto s = std::chrono::duration_cast<std::chrono::milliseconds>(now().since(*signal_lost_)).count();
    common::log::info(T, "kavro: signaling recovered after {} s without the room", (s + 500) / 1000);
    signal_lost_.reset();
  }
  token_asked_.reset();
}

// ---- room traffic ----

std::optional<End> Live::pump_room() {
  // An ended room's socket may read as ready for good; nothing reads it any more.
  if (room_fd_ >= 0 && ports_.room->ended()) unwatch_room();
  // Nothing came since the last read found the socket empty: the pass's wait would have
  // ended on it. A read now and then all the same, so nothing held where the wait cannot see
  // it (a layer's buffer) waits longer than that.
  const Instant t = now();
  if (room_fd_ >= 0 && !room_due_ && ports_.room->drained() && t.since(room_read_at_) < kRoomReadAtLeastEvery)
    return std::nullopt;
  room_due_ = false;
  room_read_at_ = t;
  for (int i = 0; i < 32; ++i) {
    auto incoming = ports_.room->poll();
    if (!incoming) break;
    auto effects = client_.drive(*ports_.room, *incoming);
    if (!effects) {
      common::log::error(T, "kavro: signaling failed: {}", effects.error());
      return teardown({Outcome::SignalingUnavailable, ipc::ExitReason::SignalLost}, ipc::LeftReason::Timeout);
    }
    if (auto end = apply(std::move(*effects))) return end;
  }
  return std::nullopt;
}

std::optional<End> Live::check_room_lost() {
  if (!ports_.room->ended()) return std::nullopt;
  const std::size_t live = live_peers();
  if (live == 0) {
    common::log::error(T, "kavro: the signaling socket closed");
    return teardown({Outcome::SignalingUnavailable, ipc::ExitReason::SignalLost}, ipc::LeftReason::Timeout);
  }
  const Instant t = now();
  if (!signal_lost_) {
    common::log::error(T, "kavro: the signaling socket closed with {} viewer(s) live; keeping the session and asking for a fresh token", live);
    signal_lost_ = t;
  }
  if (!token_asked_ || t.since(*token_asked_) >= std::chrono::seconds(20)) {
    token_asked_ = t;
    emit(ipc::TokenNeeded{setup_.sid});
  }
  return std::nullopt;
}

std::optional<End> Live::apply(Effects effects) {
  for (auto& effect : effects) {
    std::optional<End> end = std::visit(
        Overload{
            [&](client::Effect::Send& s) -> std::optional<End> {
              send(s.message);
              return std::nullopt;
            },
            [&](client::Effect::ViewerJoined& j) -> std::optional<End> {
              admit(j.viewer);
              return std::nullopt;
            },
            [&](client::Effect::Offer& o) -> std::optional<End> {
              on_offer(o.viewer, o.sdp);
              return std::nullopt;
            },
            [&](client::Effect::Candidate& c) -> std::optional<End> {
              if (!find(c.viewer)) return std::nullopt;
              if (!ports_.to_resolver.try_send(ToResolver{c.viewer, std::move(c.candidate)}))
                common::log::warn(T, "kavro: the candidate resolver is busy, a remote candidate was dropped");
              return std::nullopt;
            },
            [&](client::Effect::ViewerLeft& l) -> std::optional<End> {
              on_viewer_gone(l.viewer, l.reason);
              return std::nullopt;
            },
            [&](client::Effect::Denied& d) -> std::optional<End> {
              on_denial(d.denial);
              // The room client may have dropped a viewer this session still lists (an offer
              // without a fingerprint): it leaves here too, or it would never be reported gone
              // and would hold its encoder slot and the idle clock.
              if (find(d.denial.viewer) && !client_.viewer(d.denial.viewer))
                on_viewer_gone(d.denial.viewer, ipc::LeftReason::Bye);
              return std::nullopt;
            },
            [&](client::Effect::ServerError& e) -> std::optional<End> {
              // A room that closed without a reason gives no code at all.
              common::log::warn(T, "kavro: room error {} ({})", e.code.empty() ? std::string("without a code") : e.code,
                                kavro::signal::dial::Reaction::of(e.signal).debug());
              return std::nullopt;
            },
            [&](client::Effect::Refuse& r) -> std::optional<End> {
              common::log::warn(T, "kavro: refused a forwarded frame: {}", msg::to_text(r.refusal));
              return std::nullopt;
            },
            [&](client::Effect::Exit& x) -> std::optional<End> {
              return teardown({x.outcome, x.reason}, ipc::LeftReason::Kill);
            },
        },
        effect.v);
    if (end) return end;
  }
  return std::nullopt;
}

std::optional<End> Live::end_viewer(const std::string& id, ipc::LeftReason reason) {
  return apply(client_.end_viewer(id, reason));
}

// ---- one viewer's road ----

void Live::admit(const std::string& id) {
  if (find(id)) return;
  const std::uint32_t budget = std::max<std::uint32_t>(budget_, 1);
  if (viewers_.size() >= budget) {
    tiers::BudgetRefusal refusal{static_cast<std::uint32_t>(viewers_.size()), budget};
    common::log::warn(T, "kavro: viewer {} refused, {}", log_id(id), refusal.text());
    host_event(ipc::HostEventKind::JoinRefused, event_id(id), std::string("encoder_budget"));
    (void)end_viewer(id, ipc::LeftReason::Bye);
    return;
  }
  const auto* entry = client_.viewer(id);
  common::log::info(T, "kavro: viewer {} admitted (room ctl {})", log_id(id), entry && entry->ctl);
  idle_since_.reset();
  if (!capture_running_) {
    capture_running_ = true;
    (void)ports_.to_capture.try_send(ToCapture{to_capture::Resume{}});
  }
  roster_.join(id);
  leases_.admit(id, now());
  reports_.admitted(id);
  viewers_.push_back(std::make_unique<Viewer>(id, auto_bitrate(source_width_, source_height_), source_height_, now()));
  send(client_.host_ready(id));
  publish_roster();
}

void Live::on_offer(const std::string& id, const std::string& sdp) {
  Viewer* v = find(id);
  if (!v) return;
  if (!v->peer && !bind_peer(*v, sdp)) return;
  v = find(id);  // binding may have ended the viewer
  if (!v || !v->peer) return;
  auto answer = v->peer->accept_offer(sdp);
  if (!answer) {
    common::log::error(T, "kavro: could not answer the offer: {}", answer.error());
    return;
  }
  auto message = client_.answer(id, *answer);
  if (!message)
    common::log::error(T, "kavro: could not mac the answer: {}", message.error());
  else
    send(*message);
  if (!v->joined) {
    v->joined = true;
    const auto* entry = client_.viewer(id);
    emit(ipc::ViewerJoined{setup_.sid, id, entry && entry->ctl, encode::event_name(v->codec)});
  }
}

bool Live::bind_peer(Viewer& v, const std::string& sdp) {
  const std::string id = v.id;
  std::vector<encode::Codec> codecs;
  for (const auto& c : codec_caps_)
    if (std::find(codecs.begin(), codecs.end(), c.codec) == codecs.end()) codecs.push_back(c.codec);
  auto codec = pick_codec(sdp, codecs);
  if (!codec) {
    common::log::error(T, "kavro: the offer carries no codec this host can encode");
    (void)end_viewer(id, ipc::LeftReason::Bye);
    return false;
  }
  auto limits = std::find_if(codec_caps_.begin(), codec_caps_.end(), [&](const auto& c) { return c.codec == *codec; });
  if (limits == codec_caps_.end()) {
    common::log::error(T, "kavro: no limits for {}", encode::to_string(*codec));
    return false;
  }
  const std::uint64_t W = source_width_, H = source_height_, MW = limits->max_width, MH = limits->max_height;
  bool usable = W && H && MW > 1 && MH > 1;
  if (usable) {
    std::uint64_t w = std::min(MW, W), h = H * w / W;
    if (MH < h) {
      h = MH;
      w = MH * W / H;
    }
    usable = w > 1 && h > 1;
  }
  if (!usable) {
    common::log::error(T, "kavro: {}x{} has no legal encode size", W, H);
    (void)end_viewer(id, ipc::LeftReason::Bye);
    return false;
  }
  if (!stun_) {
    if (auto a = ports_.stun.valid() ? ports_.stun.try_recv() : common::err(common::queue::RecvError::Disconnected); a)
      stun_ = std::optional<transport::Addr>(*a);
  }
  if (!relay_) {
    if (auto r = ports_.relay.valid() ? ports_.relay.try_recv() : common::err(common::queue::RecvError::Disconnected); r)
      relay_ = std::optional<transport::turn::TurnServer>(std::move(*r));
  }
  const OfferedAddresses offered = offer_addresses(sdp);
  std::optional<transport::Addr> local;
  for (const auto& remote : offered.toward)
    if ((local = ports_.binder->local_toward(remote))) break;
  const transport::Addr bind_at = local                     ? *local
                                  : setup_.default_bind_now ? setup_.default_bind_now()
                                                            : setup_.default_bind;
  // No route toward the viewer and no address but loopback (the machine's only address
  // went, or an address change is under way): a peer there could offer the viewer nothing
  // but a loopback candidate and would hold its seat unreached, through every ICE restart.
  // Loopback does serve a viewer whose offer names a loopback address (its own, or its
  // relay's on this machine), and any viewer of this machine through a relay of the
  // session's on loopback. The offer is the viewer's own claim: one elsewhere that names
  // loopback is never reached there, and its peer's checks fail 30 s after the offer, which
  // ends it (never connected).
  const bool relay_on_loopback = relay_ && *relay_ && (*relay_)->addr.is_loopback();
  if (!local && bind_at.is_loopback() && !offered.loopback && !relay_on_loopback) {
    common::log::error(T, "kavro: could not bind the peer: no address but loopback ({}) to bind, which viewer {} "
                          "cannot reach",
                       bind_at.ip_text(), log_id(id));
    (void)end_viewer(id, ipc::LeftReason::Bye);
    return false;
  }
  common::log::info(T, "kavro: viewer {} peer binds {}", log_id(id), bind_at.ip_text());
  PeerConfig config;
  config.local = bind_at;
  if (stun_) config.stun = *stun_;
  if (relay_ && *relay_) config.relay = **relay_;
  config.clock_rate = setup_.clock.ticks_per_second;
  config.codec = *codec;
  config.fps = 60;
  config.bitrate = v.governor.target();
  if (*codec == encode::Codec::H264) config.h264_profile_level_id = setup_.h264_profile_level_id;
  config.wake_fd = wake_fd();
  config.clock = ports_.clock;
  auto peer = ports_.binder->bind(std::move(config));
  if (!peer) {
    common::log::error(T, "kavro: could not bind the peer: {}", peer.error());
    // Unanswered, the viewer would only wait; its seat goes back now, not at its lease's lapse.
    (void)end_viewer(id, ipc::LeftReason::Bye);
    return false;
  }
  if (v.peer) v.peer->close();
  v.peer = std::move(*peer);
  v.codec = *codec;
  if (setup_.audio) v.peer->set_audio_feed(setup_.audio());
  auto fp = bundle::canonical_fingerprint(v.peer->local_dtls_fingerprint());
  if (!fp) {
    common::log::error(T, "kavro: local dtls fingerprint unusable: {}", bundle::kNotAFingerprint);
    return false;
  }
  if (auto set = client_.set_host_fingerprint(id, *fp); !set) {
    common::log::error(T, "kavro: local dtls fingerprint unusable: {}", set.error());
    return false;
  }
  retier();
  common::log::info(T, "kavro: {}x{} captured, viewer {} on the {} tier", W, H, log_id(id),
                    encode::event_name(v.codec));
  return true;
}

void Live::on_viewer_gone(const std::string& id, ipc::LeftReason reason) {
  auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](const auto& v) { return v->id == id; });
  if (it == viewers_.end()) return;
  ports_.input->release(id);
  std::unique_ptr<Viewer> gone = std::move(*it);
  viewers_.erase(it);
  if (gone->peer) gone->peer->close();
  roster_.remove(id);
  denials_.forget(id);
  reports_.left(id, now());
  if (last_control_sender_ == id) last_control_sender_.reset();
  if (sas_asker_ == id) sas_asker_.reset();
  leases_.remove(id);
  for (auto& f : features_) f->viewer_gone(id);
  if (viewers_.empty()) {
    if (capture_running_) {
      capture_running_ = false;
      (void)ports_.to_capture.try_send(ToCapture{to_capture::Pause{}});
    }
    idle_since_ = now();
  }
  retier();
  publish_roster();
  emit(ipc::ViewerLeft{setup_.sid, id, reason});
}

void Live::on_denial(const kavro::signal::admission::Denial& denial) {
  using Verdict = DenialReports::Verdict;
  const DenialReason reason = denial.reason;
  const std::string_view why = kavro::signal::admission::to_string(reason);
  // A flood of refused frames under one id (candidates of a viewer that already left) is
  // one report to the service, not one per frame.
  Verdict verdict = Verdict::Repeat;
  if (Viewer* v = find(denial.viewer)) {
    if (!(v->denials_reported & bit(reason))) verdict = Verdict::Report;
    v->denials_reported |= bit(reason);
  } else {
    verdict = reports_.note(denial.viewer, reason, now());
  }
  if (verdict == Verdict::Repeat || verdict == Verdict::Counted) {
    if (common::log::enabled(common::log::Level::Debug))
      common::log::debug(T, "kavro: viewer denied: {} {}", log_id(denial.viewer), why);
    return;
  }
  common::log::warn(T, "kavro: viewer denied: {} {}", log_id(denial.viewer), why);
  host_event(denial_kind(reason), verdict == Verdict::First ? event_id(denial.viewer) : denial.viewer,
             std::string(why));
}

void Live::report_counted(const std::vector<DenialReports::Tally>& tallies, Duration over) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(over).count();
  for (const auto& t : tallies) {
    const std::string_view why = kavro::signal::admission::to_string(t.reason);
    common::log::warn(T, "kavro: {} more viewers that never joined were denied ({}) over {} s", t.count, why,
                      seconds);
    host_event(denial_kind(t.reason), std::nullopt, std::string(why));
  }
}

End Live::teardown(End end, ipc::LeftReason leave) {
  const Duration counted_over = reports_.window_length(now());
  report_counted(reports_.take_all(), counted_over);
  ports_.input->release_all();
  auto gone = std::move(viewers_);
  viewers_.clear();
  for (auto& v : gone)
    if (v->peer) v->peer->close();
  for (auto& v : gone) {
    v->peer.reset();
    for (auto& e : client_.end_viewer(v->id, leave))
      if (auto* s = std::get_if<client::Effect::Send>(&e.v); s && !ports_.room->ended()) send(s->message);
    emit(ipc::ViewerLeft{setup_.sid, v->id, leave});
  }
  if (!ports_.room->ended()) ports_.room->close(1000, "bye");
  return end;
}

// ---- outputs ----

void Live::send(const msg::Message& m) {
  if (auto sent = ports_.room->send_text(m.serialize()); !sent)
    common::log::error(T, "kavro: {} not sent: {}", m.tag(), sent.error());
}

void Live::emit(const ipc::Event& e) {
  const Instant before = common::clock::monotonic_now();
  if (auto r = ports_.service->emit(e); !r) common::log::error(T, "kavro: stdout event failed: {}", r.error());
  longest_write_ = std::max(longest_write_, common::clock::monotonic_now().since(before));
}

void Live::host_event(ipc::HostEventKind kind, std::optional<std::string> viewer, std::optional<std::string> reason) {
  emit(ipc::HostEvent{setup_.sid, kind, std::move(viewer), std::move(reason)});
}

}  // namespace session::host
