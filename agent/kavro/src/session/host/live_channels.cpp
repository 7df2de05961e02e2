// Viewers' data-channel messages: the greeting, input, control records and leases,
// feedback and pings, and what every text message offers the features.
#include <algorithm>

#include "common/log.h"
#include "common/overload.h"
#include "session/host/live.h"
#include "signal/messages/control.h"
#include "signal/messages/feedback.h"
#include "signal/messages/input.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
namespace ch = kavro::signal::messages::channel;
using ch::to_string;

using common::Overload;

}  // namespace

void Live::on_channel_open(Viewer& v, Channel) {
  if (v.control_open) return;
  v.control_open = true;
  std::uint32_t width = source_width_, height = source_height_;
  auto entry = std::find_if(tier_list_.begin(), tier_list_.end(), [&](const TierEncode& t) { return t.codec == v.codec; });
  if (entry != tier_list_.end()) {
    width = entry->width;
    height = entry->height;
  }
  std::vector<ch::DisplayInfo> displays;
  for (auto& f : features_) {
    auto list = f->hello_displays();
    if (!list.empty()) {
      displays = std::move(list);
      break;
    }
  }
  if (displays.empty()) displays.push_back(ch::DisplayInfo{0, width, height, true});
  FeatureStatus status;
  for (auto& f : features_) f->status(status);
  ch::HelloHost hello;
  hello.codec = encode::event_name(v.codec);
  hello.width = width;
  hello.height = height;
  hello.displays = std::move(displays);
  hello.streamer_epoch = setup_.streamer_epoch;
  hello.protocol_version = 1;
  hello.clipboard_reads = status.clipboard_reads.value_or(true);
  write_control(v, ch::Control{std::move(hello)});
  write_text(v, Channel::KavroControl, roster_.presence(static_cast<std::int64_t>(setup_.clock.us(now()))).serialize());
  (void)ports_.to_capture.try_send(ToCapture{to_capture::ResendCursorShape{}});
}

std::optional<End> Live::on_channel_data(const std::string& id, Channel channel, bool binary,
                                         std::vector<std::uint8_t>& bytes) {
  Viewer* v = find(id);
  if (!v) return std::nullopt;
  v->last_record = now();
  const bool ours = channel == Channel::KavroInput || channel == Channel::KavroControl || channel == Channel::KavroFeedback;
  if (binary || !ours) {
    common::log::warn(T, "kavro: unexpected data on {} (binary {})", to_string(channel), binary);
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::optional<End> end;
  if (channel == Channel::KavroInput) on_input(*v, text);
  if (channel == Channel::KavroControl) end = on_control(id, text);
  if (channel == Channel::KavroFeedback) on_feedback(*v, text);
  // Every text message reaches the features, also one that was malformed, refused or denied.
  if (channel == Channel::KavroControl) last_control_sender_ = id;
  const bool control = roster_.control_granted(id);
  for (auto& f : features_)
    if (auto handled = f->on_viewer_message(id, channel, control, bytes); !handled)
      common::log::warn(T, "kavro: feature {} could not handle a {} message: {}", f->name(), to_string(channel),
                        handled.error());
  return end;
}

void Live::on_input(Viewer& v, std::string_view text) {
  auto record = ch::Input::deserialize(text);
  if (!record) {
    common::log::warn(T, "kavro: malformed input message");
    return;
  }
  InputVerdict verdict = ports_.input->accept(roster_, v.id, *record, now());
  if (verdict.refusal) {
    common::log::warn(T, "kavro: viewer {} sent input without ctl, dropped", log_id(v.id));
    host_event(ipc::HostEventKind::InputNotPermitted, v.id, verdict.refusal);
  }
  if (verdict.presence) relay_presence(*verdict.presence);
}

void Live::relay_presence(const viewers::roster::Presence& presence) {
  const auto& from = std::get<viewers::roster::ViewerPos>(presence.body).viewer;
  const std::string out = presence.serialize();
  for (auto& other : viewers_)
    if (other->id != from && other->connected()) write_text(*other, Channel::KavroCursor, out);
}

std::optional<End> Live::on_control(const std::string& id, std::string_view text) {
  auto record = ch::Control::deserialize(text);
  if (!record) {
    common::log::debug(T, "kavro: a kavro-control payload is not a control message");
    return std::nullopt;
  }
  if (record->host_only()) {
    common::log::warn(T, "kavro: viewer sent a host-only control message");
    return std::nullopt;
  }
  Viewer& v = *find(id);
  const bool gated = std::holds_alternative<ch::Display>(record->body) || std::holds_alternative<ch::Sas>(record->body);
  if (gated && !roster_.control_granted(id)) {
    if (denials_.note(id)) {
      common::log::warn(T, "kavro: viewer {} sent {} without ctl, dropped", log_id(id), "gated_control");
      host_event(ipc::HostEventKind::InputNotPermitted, id, std::string("gated_control"));
    }
    return std::nullopt;
  }
  return std::visit(
      Overload{
          [&](ch::Quality& q) -> std::optional<End> {
            auto ceiling = quality::ceiling_from_quality(q.preset, q.max_bitrate_kbps, q.max_fps,
                                                         auto_bitrate(source_width_, source_height_));
            v.governor.set_ceiling(ceiling);
            apply_bitrate(v, v.governor.target());
            apply_ladder(v);
            return std::nullopt;
          },
          [&](ch::Display& d) -> std::optional<End> {
            common::log::info(T, "kavro: display {} requested", d.index);
            return std::nullopt;
          },
          [&](ch::Idr&) -> std::optional<End> {
            if (v.peer) v.waiting_key = true;
            request_idr(v.codec);
            return std::nullopt;
          },
          [&](ch::Sas&) -> std::optional<End> {
            common::log::info(T, "kavro: viewer {} asked for ctrl+alt+del", log_id(id));
            sas_asker_ = id;
            return std::nullopt;
          },
          [&](ch::Mute&) -> std::optional<End> { return std::nullopt; },
          [&](ch::Lease& l) -> std::optional<End> {
            auto claims = client_.verify_viewer_token(id, l.token);
            if (!claims) {
              // The denial's log line and host event name the check the token failed; the
              // viewer page and the service read "lease_expired", the one word they know for it.
              on_denial(claims.error());
              leases_.remove(id);
              return apply(client_.end_viewer(id, ipc::LeftReason::LeaseExpired));
            }
            const bool was = roster_.control_granted(id);
            const bool is = roster_.verify(id, *claims);
            if (was && !is) ports_.input->release(id);
            common::log::info(T, "kavro: viewer {} verified, ctl {}", log_id(id), is);
            const std::int64_t expiry = leases_.renew(id, now());
            write_control(v, ch::Control{ch::LeaseOk{expiry}});
            publish_roster();
            if (was != is) retier();
            return std::nullopt;
          },
          [&](auto&) -> std::optional<End> { return std::nullopt; },  // host-only: refused above
      },
      record->body);
}

void Live::on_feedback(Viewer& v, std::string_view text) {
  auto record = ch::Feedback::deserialize(text);
  if (!record) {
    common::log::warn(T, "kavro: malformed feedback message");
    return;
  }
  const Instant t = now();
  if (const auto* ping = std::get_if<ch::Ping>(&record->body)) {
    v.last_ping = t;
    if (v.peer) {
      auto pong = ch::Feedback::pong(*ping, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                setup_.clock.us(t), std::numeric_limits<std::int64_t>::max())));
      write_text(v, Channel::KavroFeedback, pong.serialize());
    }
    return;
  }
  if (std::holds_alternative<ch::Fb>(record->body))
    if (auto gap = v.feedback.fb(t))
      common::log::info(T, "kavro: viewer {}: picture feedback resumed after {} s", log_id(v.id),
                        std::chrono::duration_cast<std::chrono::seconds>(*gap).count());
  v.governor.on_feedback(t, *record);
}

void Live::write_control(Viewer& v, const ch::Control& record) { write_text(v, Channel::KavroControl, record.serialize()); }

void Live::write_text(Viewer& v, Channel channel, const std::string& text) {
  if (!v.peer) return;
  v.peer->write_channel(channel, false,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Live::publish_roster() {
  const std::string text = roster_.presence(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                setup_.clock.us(now()), std::numeric_limits<std::int64_t>::max())))
                               .serialize();
  for (auto& v : viewers_)
    if (v->connected()) write_text(*v, Channel::KavroControl, text);
}

void Live::route_sas_result(const std::string& feature, bool ok) {
  for (auto& f : features_)
    if (f->name() == feature) {
      f->on_sas_result(ok);
      return;
    }
  common::log::warn(T, "kavro: feature {} is gone, sas_result dropped", feature);
}

}  // namespace session::host
