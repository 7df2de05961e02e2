// Media: worker items, frame routing with key-frame discipline, tier planning, rate
// fitting with the uplink split, and the feature step.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "common/overload.h"
#include "session/host/live.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
namespace fw = from_worker;
using namespace std::chrono_literals;

using common::Overload;

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

// The 48-byte little-endian meta record that follows each frame on "kavro-meta".
std::array<std::uint8_t, 48> frame_meta(const encode::EncodedFrame& f, bool size_changed, std::uint32_t rtp,
                                        std::uint64_t capture_us, std::uint64_t output_us, std::uint64_t routed_us) {
  static_assert(std::endian::native == std::endian::little);
  std::array<std::uint8_t, 48> m{};
  m[0] = 1;
  m[1] = 1;
  m[2] = f.codec == encode::Codec::H265 ? 1 : 0;
  m[3] = static_cast<std::uint8_t>((f.key ? 0b101 : 0) | (size_changed ? 0b010 : 0));
  m[6] = 1;
  put32(&m[8], static_cast<std::uint32_t>(f.seq));
  put32(&m[12], rtp);
  put16(&m[16], static_cast<std::uint16_t>(std::min<std::uint32_t>(f.width, 0xFFFF)));
  put16(&m[18], static_cast<std::uint16_t>(std::min<std::uint32_t>(f.height, 0xFFFF)));
  put64(&m[24], capture_us);
  put64(&m[32], output_us);
  put64(&m[40], routed_us);
  return m;
}

std::optional<End> Live::take_worker_items() {
  for (;;) {
    auto item = ports_.from_worker.try_recv();
    if (!item) {
      if (item.error() == common::queue::RecvError::Empty) return std::nullopt;
      common::log::error(T, "kavro: the capture thread is gone");
      return teardown({Outcome::CaptureUnavailable, ipc::ExitReason::Error}, ipc::LeftReason::Timeout);
    }
    std::optional<End> end = std::visit(
        Overload{
            [&](fw::Opened&) -> std::optional<End> { return std::nullopt; },
            [&](fw::Stopped& s) -> std::optional<End> {
              common::log::error(T, "kavro: capture stopped: exit {}", static_cast<unsigned>(exit_code(s.outcome)));
              return teardown({s.outcome, ipc::ExitReason::Error}, ipc::LeftReason::Timeout);
            },
            [&](fw::StoppedAtHost&) -> std::optional<End> {
              return teardown({Outcome::Ended, ipc::ExitReason::Kill}, ipc::LeftReason::Kill);
            },
            [&](fw::Frame& f) -> std::optional<End> {
              on_frame(std::move(f.frame));
              return std::nullopt;
            },
            [&](fw::Cursor& c) -> std::optional<End> {
              const std::string text = c.record.serialize();
              for (auto& v : viewers_)
                if (v->connected()) write_text(*v, Channel::KavroCursor, text);
              return std::nullopt;
            },
            [&](fw::SourceResized& r) -> std::optional<End> {
              if (r.width == source_width_ && r.height == source_height_)
                common::log::info(T, "kavro: the captured source moved to ({},{}), still {}x{}", r.rect.left, r.rect.top,
                                  r.width, r.height);
              else
                common::log::info(T, "kavro: the captured source is {}x{}, was {}x{}", r.width, r.height, source_width_,
                                  source_height_);
              source_width_ = r.width;
              source_height_ = r.height;
              for (auto& v : viewers_) v->governor.set_picture_height(r.height);
              // The viewers aim at the new picture: their pointer moves must land on the
              // display as it now is, not scaled by the old size, and nothing pressed on the
              // old picture stays down, as when a viewer selects another display.
              ports_.input->release_all();
              (void)ports_.input->set_display(r.rect);
              offered_.reset();
              retier();
              return std::nullopt;
            },
            [&](fw::Encoder& e) -> std::optional<End> {
              encoder_ = std::move(e.name);
              return std::nullopt;
            },
            [&](fw::Codecs& c) -> std::optional<End> {
              codec_caps_ = std::move(c.caps);
              offered_.reset();
              retier();
              return std::nullopt;
            },
            [&](fw::ParentGone&) -> std::optional<End> {
              common::log::warn(T, "kavro: the app that started this streamer is gone, ending the session");
              return teardown({Outcome::Ended, ipc::ExitReason::Kill}, ipc::LeftReason::Restart);
            },
        },
        *item);
    if (end) return end;
  }
}

void Live::on_frame(std::unique_ptr<encode::EncodedFrame> frame) {
  const tiers::Tier* tier = plan_.tier_for(frame->codec);
  if (!tier) return;
  const std::vector<std::string> ids = tier->viewers;
  const Instant t = now();
  const std::uint64_t routed_us = setup_.clock.us(t);
  const std::uint64_t capture_us = setup_.clock.us(frame->capture_ts);
  const std::uint64_t output_us = setup_.clock.us(frame->output_ts);
  if (!frame->key) {
    auto encode = std::find_if(tier_list_.begin(), tier_list_.end(), [&](const TierEncode& e) { return e.codec == frame->codec; });
    if (encode != tier_list_.end() && encode->bitrate > 0) {
      const std::uint64_t allowance = encode->bitrate / 8 / (encode->fps < 2 ? 1 : encode->fps);
      if (allowance < frame->data.size()) deferred_key_ = std::make_pair(frame->codec, t);
    }
  }
  frame_cut_.reset();
  const transport::VideoFrame video{frame->data, frame->seq, frame->capture_ts, frame->key, &frame_cut_};
  bool needs_key = false;
  std::optional<std::uint32_t> key_rate;  // the slowest rate among the viewers a key frame reached
  for (const auto& id : ids) {
    Viewer* v = find(id);
    if (!v) continue;
    const bool changed = v->last_size && (v->last_size->first != frame->width || v->last_size->second != frame->height);
    if (!v->connected()) continue;
    if (v->ice.down_for(t)) {
      v->waiting_key = true;
      continue;
    }
    const bool waiting = v->waiting_key || v->peer->wants_key_frame();
    const bool allowed = v->peer->video_started() ? (!waiting || frame->key) : frame->key;
    bool withheld = !allowed;
    if (allowed) {
      const std::uint64_t before = v->peer->frames_sent();
      if (auto sent = v->peer->send(video); !sent) {
        common::log::warn(T, "kavro: frame {} not sent: {}", frame->seq, sent.error());
        withheld = true;
      } else if (v->peer->frames_sent() != before) {
        v->last_size = std::make_pair(static_cast<std::uint16_t>(frame->width), static_cast<std::uint16_t>(frame->height));
        v->governor.on_frame_sent(static_cast<std::uint32_t>(frame->seq), static_cast<std::int64_t>(routed_us), t);
        v->last_frame_sent = static_cast<std::uint32_t>(frame->seq);
        const auto meta = frame_meta(*frame, changed, v->peer->last_rtp_timestamp().value_or(0), capture_us, output_us,
                                     routed_us);
        v->peer->write_channel(Channel::KavroMeta, true, meta);
        if (frame->key) {
          key_rate = std::min(key_rate.value_or(std::numeric_limits<std::uint32_t>::max()), v->governor.path_rate());
          v->waiting_key = false;
        }
      }
    }
    if (withheld) {
      v->governor.on_send_failed();
      needs_key = true;
    }
  }
  if (key_rate) {
    // Its time on the slowest of those links: what the encoder was asked for says nothing of
    // what a link that drops carries.
    const auto ns = *key_rate ? std::uint64_t{frame->data.size()} * 8 * 1'000'000'000 / *key_rate : 0;
    keyframes_.delivered(frame->codec, std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
  }
  if (needs_key) request_idr(frame->codec);
}

void Live::request_idr(encode::Codec tier) {
  if (ports_.to_capture.full()) return;
  if (!keyframes_.request(tier, now())) return;
  ++keyframes_forced_;
  (void)ports_.to_capture.try_send(ToCapture{to_capture::Keyframe{tier}});
}

void Live::retier() {
  std::vector<tiers::TierViewer> tv;
  std::vector<ViewerRate> rates;
  for (const auto& v : viewers_) {
    if (!v->peer) continue;
    const auto& g = v->governor;
    std::uint32_t bitrate = g.path_cap();
    if (g.uplink_share()) bitrate = std::min(bitrate, *g.uplink_share());
    const std::uint32_t fps_cap = g.path_profile() ? 60 : g.ceiling().fps;
    tv.push_back({v->id, roster_.control_granted(v->id), v->codec, bitrate, std::min(g.ceiling().fps, fps_cap),
                  g.ceiling().cls});
    rates.push_back({v->id, g.rung().fps, g.rung().cls, g.target()});
  }
  plan_ = tiers::plan(tv, budget_);
  keyframes_.retain(plan_);
  tier_list_ = tier_encodes(plan_.tiers, rates, codec_caps_, source_width_, source_height_);
  const Instant t = now();
  for (const auto& tier : plan_.tiers) {
    auto e = std::find_if(tier_list_.begin(), tier_list_.end(), [&](const TierEncode& x) { return x.codec == tier.codec; });
    if (e == tier_list_.end()) continue;
    for (const auto& id : tier.viewers)
      if (Viewer* v = find(id); v && v->peer) v->peer->pacer().set_frame_rate(t, e->fps);
  }
  if (offered_ && *offered_ == tier_list_) return;
  if (ports_.to_capture.try_send(ToCapture{to_capture::SetTiers{tier_list_}}))
    offered_ = tier_list_;
  else
    common::log::debug(T, "kavro: capture is busy, the tier set will be offered again");
}

void Live::apply_bitrate(Viewer& v, std::uint32_t bitrate) {
  if (v.peer) v.peer->pacer().set_ceiling(now(), bitrate);
  retier();
}

void Live::apply_ladder(Viewer& v) {
  if (!v.governor.take_rung_change()) return;
  retier();
}

std::vector<transport::governor::UplinkClaim> Live::allocate_uplink() const {
  // The demand is what the path allows, never a share given earlier: a share taken away
  // from a viewer can then be given back.
  std::vector<transport::governor::UplinkClaim> claims;
  for (const auto& v : viewers_) claims.push_back({v->id, v->governor.path_cap(), roster_.control_granted(v->id)});
  return claims;
}

void Live::fit_rates() {
  const Instant t = now();
  last_fit_ = t;
  for (auto& v : viewers_) {
    if (!v->peer) continue;
    auto report = v->governor.on_report(t, v->peer->pacer().counters());
    if (report.changed && v->peer) v->peer->pacer().set_ceiling(t, report.target);
    (void)v->governor.take_rung_change();
  }
  for (const auto& share : uplink_.allocate(allocate_uplink())) {
    if (share.starved)
      common::log::warn(T, "kavro: viewer {} has no uplink share left to give it", log_id(share.viewer));
    Viewer* v = find(share.viewer);
    if (!v || v->governor.uplink_share() == share.share) continue;
    v->governor.set_uplink_share(share.share);
  }
  retier();
}

std::optional<End> Live::pump_features() {
  const Instant t = now();
  outbox_.refill(t);
  std::uint64_t room = 0;
  bool any = false;
  for (const auto& v : viewers_) {
    if (!v->connected() || v->ice.down_for(t)) continue;
    const std::uint64_t queued = v->peer->channel_queued();
    const std::uint64_t r = queued > Outbox::kBudgetCap ? 0 : Outbox::kBudgetCap - queued;
    room = any ? std::min(room, r) : r;
    any = true;
  }
  outbox_.limit(room);
  std::vector<std::pair<std::string, FeatureRequest>> requests;
  for (auto& f : features_) {
    f->poll(t, outbox_);
    for (auto& r : std::exchange(outbox_.requests, {})) requests.emplace_back(f->name(), std::move(r));
  }
  for (auto& out : std::exchange(outbox_.outbound, {}))
    for (auto& v : viewers_)
      if (v->connected()) write_text(*v, out.channel, out.payload);
  for (auto& [feature, request] : requests) {
    std::visit(
        Overload{
            [&](FeatureRequest::Sas&) {
              auto asker = std::exchange(sas_asker_, std::nullopt);
              if (asker && find(*asker) && roster_.control_granted(*asker) && !pending_sas_) {
                pending_sas_ = std::make_pair(feature, *asker);
                emit(ipc::SasRequest{setup_.sid, *asker});
                return;
              }
              route_sas_result(feature, false);
            },
            [&](FeatureRequest::HostEvent& e) { host_event(e.kind, last_control_sender_, e.detail); },
            [&](FeatureRequest::SelectDisplay& d) {
              if (!ports_.to_capture.try_send(ToCapture{to_capture::SelectDisplay{d.output}})) {
                common::log::warn(T, "kavro: capture is not taking commands, display {} not selected", d.index);
                return;
              }
              ports_.input->release_all();
              (void)ports_.input->set_display(d.output.rect);
              display_index_ = d.index;
              offered_.reset();
              retier();
            },
        },
        request.v);
  }
  return std::nullopt;
}

}  // namespace session::host
