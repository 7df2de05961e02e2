// The loop: one pass in a fixed order, the timers, statistics and the status event.
#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "session/host/live.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
using namespace std::chrono_literals;

std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

Duration cap_of(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

std::uint32_t add_sat(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, 0xFFFFFFFFu));
}

ipc::GovernorPhase phase(transport::governor::GovernorState s) {
  switch (s) {
    case transport::governor::GovernorState::Ceiling: return ipc::GovernorPhase::Ceiling;
    case transport::governor::GovernorState::Holding: return ipc::GovernorPhase::Holding;
    case transport::governor::GovernorState::Climbing: return ipc::GovernorPhase::Climbing;
    case transport::governor::GovernorState::Pinned: break;
  }
  return ipc::GovernorPhase::Pinned;
}

}  // namespace

Live::Live(LiveSetup setup, LivePorts ports, kavro::signal::client::SignalClient client,
           std::vector<std::unique_ptr<Feature>> features)
    : setup_(std::move(setup)),
      ports_(std::move(ports)),
      client_(std::move(client)),
      features_(std::move(features)),
      outbox_(setup_.start),
      roster_(setup_.ctl),
      leases_(setup_.lease_seconds, setup_.bundle_now, setup_.start),
      codec_caps_(setup_.codec_caps),
      source_width_(setup_.source_width),
      source_height_(setup_.source_height),
      budget_(std::max<std::uint32_t>(setup_.encoder_budget, 1)),
      cap_(cap_of(setup_.session_cap_seconds)),
      idle_since_(setup_.start),
      last_fit_(setup_.start),
      last_stats_(setup_.start),
      last_stats_log_(setup_.start),
      window_start_(setup_.start) {
  waker_ = common::queue::Waker::create();
  if (!waker_) return;
  if (ports_.from_worker.valid()) ports_.from_worker.wake(waker_);
  if (ports_.from_service.valid()) ports_.from_service.wake(waker_);
  if (ports_.from_resolver.valid()) ports_.from_resolver.wake(waker_);
  wake_set_.reset(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event e{};
  e.events = EPOLLIN;
  if (wake_set_ && ::epoll_ctl(wake_set_.get(), EPOLL_CTL_ADD, waker_->fd(), &e) != 0) wake_set_.reset();
  watch_room();
}

Live::~Live() = default;

int Live::wake_fd() const {
  if (wake_set_) return wake_set_.get();
  return waker_ ? waker_->fd() : -1;
}

void Live::watch_room() {
  unwatch_room();
  const int fd = ports_.room && !ports_.room->ended() ? ports_.room->fd() : -1;
  if (fd < 0 || !wake_set_) return;
  epoll_event e{};
  e.events = EPOLLIN;
  if (::epoll_ctl(wake_set_.get(), EPOLL_CTL_ADD, fd, &e) == 0) room_fd_ = fd;
}

// While the room's descriptor is still open: once closed, its number may come back as
// another socket's.
void Live::unwatch_room() {
  if (room_fd_ < 0) return;
  ::epoll_ctl(wake_set_.get(), EPOLL_CTL_DEL, room_fd_, nullptr);
  room_fd_ = -1;
}

Viewer* Live::find(std::string_view id) {
  for (auto& v : viewers_)
    if (v->id == id) return v.get();
  return nullptr;
}

std::size_t Live::live_peers() const {
  return static_cast<std::size_t>(std::count_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->peer != nullptr; }));
}

End Live::serve() {
  for (;;)
    if (auto end = step()) return *end;
}

std::optional<End> Live::step() {
  const Instant pass_start = now();
  // Before the queues are drained: an item given from here on ends this pass's wait. Free
  // when nothing woke the loop.
  if (waker_) waker_->clear();
  if (auto end = take_service_lines()) return end;
  take_redial();
  if (auto end = pump_room()) return end;
  if (auto end = check_room_lost()) return end;
  if (auto end = take_worker_items()) return end;
  if (auto end = poll_peers()) return end;
  take_candidates();
  if (auto end = run_candidate_policy()) return end;
  if (std::any_of(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->connected(); }))
    if (auto end = pump_features()) return end;
  Instant t = now();
  if (t.since(last_fit_) >= 500ms) fit_rates();
  if (whole_seconds(now().since(last_stats_)) >= 2) statistics();
  t = now();
  if (deferred_key_ && whole_seconds(t.since(deferred_key_->second)) >= 1) {
    const auto tier = deferred_key_->first;
    deferred_key_.reset();
    request_idr(tier);
  }
  if (t.since(setup_.start) >= cap_)
    return teardown({Outcome::Ended, ipc::ExitReason::SessionCap}, ipc::LeftReason::Timeout);
  for (const auto& id : leases_.lapsed(t)) {
    common::log::warn(T, "kavro: viewer {} lease lapsed past the grace, dropping it", log_id(id));
    leases_.remove(id);
    host_event(ipc::HostEventKind::LeaseExpired, id, std::string("lease_expired"));
    if (auto end = end_viewer(id, ipc::LeftReason::LeaseExpired)) return end;
  }
  if (reports_.due(t)) {
    const Duration over = reports_.window_length(t);
    report_counted(reports_.take(t), over);
  }
  if (idle_since_ && whole_seconds(t.since(*idle_since_)) > 59)
    return teardown({Outcome::Ended, ipc::ExitReason::Idle}, ipc::LeftReason::Timeout);
  longest_pass_ = std::max(longest_pass_, now().since(pass_start));
  return std::nullopt;
}

void Live::statistics() {
  const Instant t = now();
  const double w = std::chrono::duration<double>(t.since(last_stats_)).count();
  last_stats_ = t;
  reports_.age(t);
  std::uint32_t wire = 0, target = 0, fps = 0;
  bool relay = false;
  Viewer* weakest = nullptr;
  for (auto& v : viewers_) {
    if (!v->peer) continue;
    wire = add_sat(wire, v->peer->send_rate() / 1000);
    target = add_sat(target, v->governor.target() / 1000);
    const std::uint64_t sent = v->peer->frames_sent();
    const std::uint64_t moved = sent > v->frames_at_window ? sent - v->frames_at_window : 0;
    if (w > 0) fps = std::max(fps, static_cast<std::uint32_t>(std::llround(double(moved) / w)));
    v->frames_at_window = sent;
    if (moved > 0) {
      if (v->last_ping && whole_seconds(t.since(*v->last_ping)) < 5 && !v->feedback.stalled) {
        const auto silent = whole_seconds(t.since(v->feedback.last));
        if (silent >= 10) {
          v->feedback.stalled = true;
          common::log::warn(T, "kavro: viewer {}: frames going out, no picture feedback for {} s",
                            log_id(v->id), silent);
        }
      }
    } else if (!v->feedback.stalled) {
      v->feedback.last = t;
    }
    if (v->relay_path) relay = true;
    if (!weakest || v->governor.target() < weakest->governor.target()) weakest = v.get();
  }
  if (outbox_.refused != refusals_logged_) {
    refusals_logged_ = outbox_.refused;
    common::log::info(T, "kavro: the feature outbox has refused {} records", refusals_logged_);
  }
  FeatureStatus features;
  for (auto& f : features_) f->status(features);
  if (!weakest) {
    keyframes_forced_ = keyframes_requested_ = pacer_refusals_ = 0;
    longest_pass_ = longest_write_ = Duration(0);
    window_start_ = t;
    setup_.frame_drops->exchange(0);
  } else {
    const auto& g = weakest->governor;
    const std::uint64_t tracked = (std::uint64_t{g.target()} << 8) | static_cast<std::uint64_t>(g.state(t));
    if (governor_logged_ != tracked || whole_seconds(t.since(last_stats_log_)) >= 10) {
      governor_logged_ = tracked;
      last_stats_log_ = t;
      common::log::info(
          T,
          "kavro: {} fps sent, {} kbps on the wire, target {} kbps, rung {}fps/{}, {} cuts, {} gaps, {} lossy reports, "
          "{} late feedback, {} paused reports, {} window resets, governor {}; in {} s: "
          "{} keyframes forced, {} requested by viewers, {} pacer refusals, {} capture drops, longest turn {} ms, "
          "longest stdout write {} ms",
          fps, wire, target, g.rung().fps, quality::label(g.rung().cls), g.stats().cuts, g.stats().unexplained_drop_reports,
          g.stats().lossy_reports, g.stats().late_feedback, g.stats().paused_reports, g.stats().window_resets,
          transport::governor::to_string(g.state(t)), whole_seconds(t.since(window_start_)), keyframes_forced_,
          keyframes_requested_, pacer_refusals_, setup_.frame_drops->exchange(0),
          std::chrono::duration_cast<std::chrono::milliseconds>(longest_pass_).count(),
          std::chrono::duration_cast<std::chrono::milliseconds>(longest_write_).count());
      keyframes_forced_ = keyframes_requested_ = pacer_refusals_ = 0;
      longest_pass_ = longest_write_ = Duration(0);
      window_start_ = t;
    }
  }
  ipc::Status s;
  s.sid = setup_.sid;
  s.viewers = static_cast<std::uint32_t>(roster_.size());
  s.controllers = roster_.controllers();
  s.indicator = setup_.indicator;
  s.bitrate_kbps = wire;
  s.fps = fps;
  s.path = relay ? ipc::MediaPath::Relay : ipc::MediaPath::Direct;
  s.display = display_index_;
  s.uptime_s = static_cast<std::uint64_t>(whole_seconds(t.since(setup_.start)));
  s.desktop = features.desktop;
  s.audio = features.audio;
  s.displays = features.displays;
  s.input_dropped = ports_.input->dropped();
  s.denials = denials_.count + ports_.input->refused();
  s.encoder = encoder_;
  s.tiers = static_cast<std::uint32_t>(plan_.tiers.size());
  if (weakest) {
    const auto& g = weakest->governor;
    ipc::Status::Weakest wk;
    wk.preset = quality::ceiling_label(g.ceiling());
    wk.target_kbps = target;
    wk.rung_fps = g.rung().fps;
    wk.rung_resolution = std::string(quality::label(g.rung().cls));
    wk.rung_index = static_cast<std::uint32_t>(g.rung_index());
    wk.governor = phase(g.state(t));
    s.weakest = std::move(wk);
  }
  s.idrs = keyframes_.count();
  emit(s);
}

}  // namespace session::host
