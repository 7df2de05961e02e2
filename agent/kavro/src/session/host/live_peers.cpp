// Peers: the polls that carry the loop's wait, their events, remote candidates and the
// candidate policy's restarts and give-ups.
#include <algorithm>

#include "bundle/keys.h"
#include "common/log.h"
#include "common/overload.h"
#include "common/text.h"
#include "session/host/live.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
namespace msg = kavro::signal::messages;
namespace pe = transport::rtc::peer_event;
namespace ice = transport::ice_policy;
using kavro::signal::messages::channel::to_string;

using common::Overload;

std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// How long a viewer holding a key or a button may send nothing before it is released.
constexpr Duration kInputSilence = std::chrono::seconds(5);

}  // namespace

std::optional<End> Live::poll_peers() {
  const std::size_t peers = live_peers();
  if (peers == 0) {
    if (ports_.clock->sleep_until_woken(std::chrono::milliseconds(2), wake_fd())) room_due_ = true;
    return std::nullopt;
  }
  const Duration share(2'000'000 / static_cast<std::int64_t>(peers));
  // Polls hand back events and change no list: the viewers stay put until every peer is read.
  std::vector<std::pair<std::string, PeerEvent>> collected;
  std::vector<std::string> failed;
  std::vector<PeerEvent> events;
  for (const auto& v : viewers_) {
    if (!v->peer) continue;
    events.clear();
    auto polled = v->peer->poll(now(), share, events);
    if (v->peer->woken()) room_due_ = true;
    if (!polled) {
      common::log::error(T, "kavro: viewer {} peer poll failed: {}", log_id(v->id), polled.error());
      failed.push_back(v->id);
      continue;
    }
    for (auto& e : events) collected.emplace_back(v->id, std::move(e));
  }
  for (const auto& id : failed)
    if (auto end = end_viewer(id, ipc::LeftReason::Timeout)) return end;
  for (auto& [id, event] : collected) {
    if (!find(id)) continue;
    if (auto end = on_peer_event(id, event)) return end;
  }
  tend_input();
  return std::nullopt;
}

void Live::tend_input() {
  const Instant t = now();
  for (const auto& p : ports_.input->due_presence(t)) relay_presence(p);
  // A controller that went silent (killed, frozen, cut off before its link noticed) must
  // not keep keys and buttons down on this machine for the minute its link is held.
  for (const auto& v : viewers_)
    if (t.since(v->last_record) >= kInputSilence && ports_.input->holds(v->id))
      release_held(*v, "silent for 5 s");
}

void Live::release_held(const Viewer& v, std::string_view why) {
  if (!ports_.input->holds(v.id)) return;
  common::log::info(T, "kavro: viewer {} {}, releasing the keys and buttons it holds", log_id(v.id), why);
  ports_.input->release(v.id);
}

std::optional<End> Live::on_peer_event(const std::string& id, PeerEvent& event) {
  Viewer& v = *find(id);
  return std::visit(
      Overload{
          [&](pe::Connected&) -> std::optional<End> {
            common::log::info(T, "kavro: viewer {} peer connected", log_id(id));
            auto fp = v.peer ? v.peer->remote_dtls_fingerprint() : std::nullopt;
            if (!fp) {
              common::log::warn(T, "kavro: the peer connected with no remote certificate to bind to");
            } else if (auto set = client_.set_viewer_dtls_fingerprint(id, *fp); !set) {
              common::log::warn(T, "kavro: viewer {} not bound to its dtls session: {}", log_id(id),
                                set.error());
            }
            if (const auto* tier = plan_.tier_of(id); tier && tier->viewers.size() > 1) request_idr(v.codec);
            return std::nullopt;
          },
          [&](pe::Closed&) -> std::optional<End> {
            common::log::info(T, "kavro: viewer {} peer closed", log_id(id));
            return end_viewer(id, ipc::LeftReason::Timeout);
          },
          [&](pe::OnThisMachine&) -> std::optional<End> {
            common::log::info(T, "kavro: viewer {} is on this machine; ending its session", log_id(id));
            return end_viewer(id, ipc::LeftReason::SameMachine);
          },
          [&](pe::LocalCandidate& c) -> std::optional<End> {
            msg::Candidate m;
            m.candidate = std::move(c.line);
            m.sdp_mid = "0";
            m.sdp_mline_index = 0;
            m.to = id;
            send(msg::Message{std::move(m)});
            return std::nullopt;
          },
          [&](pe::IceState& s) -> std::optional<End> { return on_ice_state(v, s.state, s.relay); },
          [&](pe::KeyframeRequested&) -> std::optional<End> {
            ++keyframes_requested_;
            request_idr(v.codec);
            return std::nullopt;
          },
          [&](pe::ChannelOpen& o) -> std::optional<End> {
            if (o.channel == Channel::KavroControl)
              on_channel_open(v, o.channel);
            else
              common::log::debug(T, "kavro: {} open", to_string(o.channel));
            return std::nullopt;
          },
          [&](pe::ChannelClosed& c) -> std::optional<End> {
            common::log::warn(T, "kavro: {} closed by the transport for {}", to_string(c.channel), log_id(id));
            return std::nullopt;
          },
          [&](pe::ChannelData& d) -> std::optional<End> { return on_channel_data(id, d.channel, d.binary, d.data); },
          [&](pe::UnknownChannel& u) -> std::optional<End> {
            common::log::warn(T, "kavro: refused a channel labelled {}", common::visible_ascii(u.label));
            return std::nullopt;
          },
          [&](pe::FrameRefused& f) -> std::optional<End> {
            common::log::debug(T, "kavro: pacer refused frame {} ({} bytes)", f.frame_id, f.bytes);
            ++pacer_refusals_;
            request_idr(v.codec);
            return std::nullopt;
          },
          [&](pe::ChannelBackpressure& b) -> std::optional<End> {
            common::log::debug(T, "kavro: {} write refused, {} queued", to_string(b.channel), b.queued);
            return std::nullopt;
          },
          [&](pe::ChannelOverflow& o) -> std::optional<End> {
            if (o.dropped == 1 || o.dropped % 500 == 0)
              common::log::warn(T, "kavro: {} queue overflowed for {} ({} records dropped so far)", to_string(o.channel),
                                log_id(id), o.dropped);
            return std::nullopt;
          },
          [&](pe::DatagramDropped& d) -> std::optional<End> {
            common::log::warn(T, "kavro: dropped a datagram for {} ({}); {} dropped so far", log_id(id),
                              d.reason, d.count);
            return std::nullopt;
          },
          [&](pe::NeverConnected&) -> std::optional<End> {
            // Its seat goes back at once: the viewer may try again from where it can be reached.
            common::log::info(T, "kavro: viewer {} peer never connected (its ice checks failed); ending its session",
                              log_id(id));
            return end_viewer(id, ipc::LeftReason::Bye);
          },
      },
      event);
}

std::optional<End> Live::on_ice_state(Viewer& v, transport::rtc::IceLink state, bool relay) {
  const Instant t = now();
  const auto down = v.ice.down_for(t);
  const auto what = state == transport::rtc::IceLink::Down          ? ice::Observation::Down
                    : state == transport::rtc::IceLink::PathChanged ? ice::Observation::PathChanged
                                                                    : ice::Observation::Up;
  auto action = v.ice.observe(t, what, relay);
  if (what != ice::Observation::Down) {
    if (relay != v.relay_path)
      common::log::info(T, "kavro: viewer {} media path is {}", log_id(v.id), relay ? "relay" : "direct");
    v.relay_path = relay;
    v.governor.set_path_profile_relay(relay);
    if (down) {
      common::log::info(T, "kavro: viewer {} ice reconnected after {} s", log_id(v.id), whole_seconds(*down));
      request_idr(v.codec);
    }
  } else {
    if (!down) common::log::info(T, "kavro: viewer {} ice disconnected, holding it up to {} s", log_id(v.id), 60);
    // It presses again when it is back; nothing it held stays down meanwhile.
    release_held(v, "lost its link");
  }
  if (action) return on_ice_action(v.id, *action);
  return std::nullopt;
}

std::optional<End> Live::on_ice_action(const std::string& id, const ice::IceAction& action) {
  if (const auto* restart = std::get_if<ice::Restart>(&action)) {
    common::log::info(T, "kavro: asking viewer {} for an ice restart ({})", log_id(id),
                      ice::to_string(restart->reason));
    send(client_.host_ready(id));
    return std::nullopt;
  }
  common::log::info(T, "kavro: viewer {} ice down for {} s, dropping it", log_id(id), 60);
  return end_viewer(id, ipc::LeftReason::Timeout);
}

void Live::take_candidates() {
  for (;;) {
    auto item = ports_.from_resolver.try_recv();
    if (!item) return;
    Viewer* v = find(item->viewer);
    if (!v) continue;
    if (auto* line = std::get_if<std::string>(&item->result)) {
      if (!v->peer) continue;
      if (auto added = v->peer->add_remote_candidate(*line); !added)
        common::log::warn(T, "kavro: bad remote candidate: {}", added.error());
    } else {
      common::log::debug(T, "kavro: remote candidate refused ({})", ice::to_string(std::get<ice::DropReason>(item->result)));
    }
  }
}

std::optional<End> Live::run_candidate_policy() {
  const bool changed = setup_.interfaces_changed && setup_.interfaces_changed();
  const Instant t = now();
  std::vector<std::pair<std::string, ice::IceAction>> actions;
  for (auto& v : viewers_) {
    if (!v->peer) continue;
    if (changed)
      if (auto a = v->ice.observe(t, ice::Observation::InterfaceChanged, v->relay_path)) actions.emplace_back(v->id, *a);
    if (auto a = v->ice.poll(t)) actions.emplace_back(v->id, *a);
  }
  for (auto& [id, action] : actions)
    if (auto end = on_ice_action(id, action)) return end;
  return std::nullopt;
}

}  // namespace session::host
