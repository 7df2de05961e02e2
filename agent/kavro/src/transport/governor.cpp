#include "transport/governor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace transport::governor {
namespace {

constexpr std::size_t kRingSize = 600;
constexpr Duration kRungSpacing = std::chrono::seconds(5);
constexpr std::uint32_t kCleanReportsToClimb = 5;
// A frame out this long without an answer, while later frames went unanswered too and no
// reception report shows packets arriving, means the path is not carrying them.
constexpr Duration kFeedbackDeadline = std::chrono::seconds(1);
// How recent a reception report showing packets arriving must be to explain a silence.
constexpr Duration kArrivalsFresh = std::chrono::seconds(2);
// Loss is judged over at least this many packets: ten of them tell nothing, and a wide link
// that loses 1-2 % (a viewer on Wi-Fi) seldom shows more than a tenth over two hundred.
constexpr std::uint32_t kLossPackets = 200;
// More than one packet in this many lost is congestion.
constexpr std::int64_t kLossDivisor = 10;
// The sender tests the path when it sends half its target, or the floor the viewer started
// with: below both (a quiet screen) what arrived says nothing of what the path can carry.
constexpr double kLoadedShare = 0.5;
// The lowest the floor goes when the viewer's own reports show the path carries less.
constexpr std::uint32_t kLowestFloor = 250'000;
// The floor the viewer started with is back once a span with no loss and no congestion carried
// this much more: a rate pushed into a link barely narrower than it builds its queue slower
// than a span of reports can show.
constexpr double kFloorBackMargin = 1.25;
// A clock offset that moves by more than this may be a new clock.
constexpr std::int64_t kOffsetJumpUs = 10'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

std::string_view to_string(GovernorState s) {
  switch (s) {
    case GovernorState::Ceiling: return "Ceiling";
    case GovernorState::Holding: return "Holding";
    case GovernorState::Climbing: return "Climbing";
    case GovernorState::Pinned: return "Pinned";
  }
  return "Ceiling";
}

Governor::Governor(const GovernorConfig& config)
    : threshold_(config.congestion_threshold),
      window_(config.delay_window),
      hold_(config.hold_time),
      ceiling_(config.ceiling),
      picture_height_(config.picture_height),
      base_floor_(std::min(config.floor, config.ceiling.bitrate)),
      floor_(base_floor_),
      target_(config.ceiling.bitrate),
      ladder_(config.ceiling.rungs(config.picture_height)),
      ring_(kRingSize) {}

std::uint32_t Governor::path_cap() const {
  std::uint32_t cap = ceiling_.bitrate;
  if (profile_ == PathProfile::Direct) cap = std::min(cap, kDirectCap);
  if (profile_ == PathProfile::Relay) cap = std::min(cap, kRelayCap);
  return cap;
}

std::uint32_t Governor::cap() const {
  const std::uint32_t cap = path_cap();
  return share_ ? std::min(cap, *share_) : cap;
}

std::uint32_t Governor::clamp(double v, std::uint32_t cap) const {
  const double low = double(std::min(cap, floor_));
  if (v < low) v = double(floor_);
  if (v > double(cap)) v = double(cap);
  return std::uint32_t(v);
}

void Governor::on_frame_sent(std::uint32_t frame_id, std::int64_t send_time_us, Instant at) {
  if (ring_count_ == kRingSize) {
    ring_head_ = (ring_head_ + 1) % kRingSize;
    --ring_count_;
  }
  ring_[(ring_head_ + ring_count_) % kRingSize] = Sent{frame_id, send_time_us, at};
  ++ring_count_;
  if (!unanswered_since_) unanswered_since_ = at;
}

void Governor::on_send_failed() {
  if (ring_count_ > 0) withheld_ = sat_add(withheld_, 1);
}

void Governor::on_feedback(Instant now, const kavro::signal::messages::channel::Feedback& record) {
  namespace ch = kavro::signal::messages::channel;
  if (const auto* stats = std::get_if<ch::Stats>(&record.body)) {
    if (dropped_seen_ && stats->frames_dropped > *dropped_seen_) {
      viewer_drops_ = sat_add(viewer_drops_, std::uint64_t(stats->frames_dropped - *dropped_seen_));
    }
    dropped_seen_ = stats->frames_dropped;
    return;
  }
  const auto* fb = std::get_if<ch::Fb>(&record.body);
  if (fb == nullptr) return;

  const Sent* sent = nullptr;
  std::size_t at = 0;
  for (std::size_t i = ring_count_; i-- > 0;) {
    const Sent& s = ring_[(ring_head_ + i) % kRingSize];
    if (s.id == fb->frame_id) {
      sent = &s;
      at = i;
      break;
    }
  }
  if (sent == nullptr) {
    ++stats_.unmatched;
    return;
  }
  fed_back_ = true;
  if (!newest_answered_ || sent->at >= *newest_answered_) {
    newest_answered_ = sent->at;
    if (at + 1 < ring_count_)
      unanswered_since_ = ring_[(ring_head_ + at + 1) % kRingSize].at;
    else
      unanswered_since_.reset();
  }
  // The viewer's arrival time against our send time, both as given: they differ by a constant
  // (the two clocks' offset), which the window's minimum takes out. The offset the viewer
  // estimates from its pongs is not added: a queue toward it holds the pongs back too and moves
  // that estimate by half the queue's growth, which would hide half of the growth.
  const std::int64_t delay = sat_sub(fb->t_arrival_us, sent->time_us);
  // A new clock on the viewer moves every arrival time with it, and its offset estimate by as
  // much the other way. A clock set back needs nothing: its lower delays are the window's
  // minimum at once. A clock set ahead reads as a queue until the window starts over. A queue
  // toward the viewer holds its pongs back too and moves the estimate back by half of what it
  // holds the frames, and ahead again as it drains: starting over then would take the standing
  // queue for the path. A move back is a new clock when the delay's excess is under one and a
  // half times the move (a queue shows twice it).
  if (offset_) {
    const std::int64_t move = sat_sub(fb->clock_offset_us, *offset_);
    const std::int64_t excess = delays_.empty() ? 0 : sat_sub(delay, delays_.front().delay_us);
    // Compared without negating `move`: a viewer's offset may be any 64-bit number.
    if (move < -kOffsetJumpUs && move < -(excess / 3 * 2)) {
      delays_.clear();
      ++stats_.window_resets;
    }
  }
  offset_ = fb->clock_offset_us;
  ++stats_.matched;
  while (!delays_.empty() && delays_.back().delay_us >= delay) delays_.pop_back();
  delays_.push_back(Sample{now, delay});
  while (!delays_.empty() && now > delays_.front().at && now - delays_.front().at > window_) delays_.pop_front();

  stats_.last_delay_us = delay;
  stats_.last_excess_us = sat_sub(delay, delays_.front().delay_us);
  least_excess_ = least_excess_ ? std::min(*least_excess_, stats_.last_excess_us) : stats_.last_excess_us;
}

Report Governor::on_report(Instant now, const pacer::Counters& counters) {
  // Loss: drops the viewer saw beyond the frames we withheld ourselves.
  const std::uint64_t refused = counters.frames_refused;
  if (refused > refusals_seen_) {
    const std::uint64_t d = refused - refusals_seen_;
    stats_.pacer_refusals = sat_add(stats_.pacer_refusals, d);
    withheld_ = sat_add(withheld_, d);
  }
  refusals_seen_ = refused;
  const std::uint64_t drops = std::exchange(viewer_drops_, 0);
  const std::uint64_t explained = std::min(withheld_, drops);
  if (drops > withheld_) {
    ++stats_.unexplained_drop_reports;
    if (drops - withheld_ > 2) congested_ = true;
  }
  withheld_ -= explained;

  // A delay that stayed above the window's minimum for the whole report: a queue.
  const auto threshold_us = std::chrono::duration_cast<std::chrono::microseconds>(threshold_).count();
  if (std::exchange(least_excess_, std::nullopt).value_or(0) >= threshold_us) congested_ = true;

  // Congestion the viewer's own reports prove; unlike a delay that grows, it may take the
  // target and the floor below the floor the viewer started with.
  if (counters.reception_reports != reports_seen_) {
    reports_seen_ = counters.reception_reports;
    const LossSpan rx{counters.highest_received, counters.packets_lost, counters.highest_sent};
    // Sequence numbers are modular; a report older than the last one read expects nothing.
    const auto expected_since = [&](std::uint32_t highest) {
      const std::uint32_t e = rx.highest - highest;
      return e < 0x8000'0000u ? e : 0;
    };
    if (reception_) {
      const std::uint32_t expected = expected_since(reception_->first);
      if (expected > 0 && (std::int64_t{rx.lost} - reception_->second) * kLossDivisor <= std::int64_t{expected})
        arriving_ = now;
    }
    reception_ = std::make_pair(rx.highest, rx.lost);
    if (!span_ || rx.highest - span_->highest >= 0x8000'0000u) {
      span_ = rx;
      span_clean_ = true;
    } else if (const std::uint32_t expected = expected_since(span_->highest); expected >= kLossPackets) {
      const std::int64_t lost = std::int64_t{rx.lost} - span_->lost;
      const double loss = std::clamp(double(lost) / double(expected), 0.0, 1.0);
      pushed_bps_.reset();
      std::optional<double> arrived;  // what reached the viewer of what the sender pushed
      bool tested = false;            // and whether that pushed hard enough to tell of the path
      // A viewer may count packets lost before the number it reports highest has caught up with
      // them (it holds a jump back until the stream confirms it): losses that outnumber the
      // span's packets prove a loss but tell no rate, never one of nothing arriving.
      if (lost <= std::int64_t{expected} && rx.sent && span_->sent && rx.sent->at > span_->sent->at &&
          rx.sent->picture >= span_->sent->picture) {
        const double sent = double(rx.sent->picture - span_->sent->picture) * 8.0 /
                            std::chrono::duration<double>(rx.sent->at - span_->sent->at).count();
        arrived = sent * (1.0 - loss);
        tested = sent >= std::min(double(target_) * kLoadedShare, double(base_floor_));
        if (tested) {
          carried_ = std::uint32_t(std::min(std::round(*arrived), double(std::numeric_limits<std::uint32_t>::max())));
          pushed_bps_ = sent;
        }
      }
      if (lost * kLossDivisor > std::int64_t{expected}) {
        ++stats_.lossy_reports;
        // Packets sent before the last cut were lost to the congestion that cut answered; the
        // queue they filled drains while it holds.
        if (!cut_at_ || !span_->sent || span_->sent->at >= *cut_at_) {
          loss_proven_ = true;
          if (tested) arrived_bps_ = std::min(arrived_bps_.value_or(*arrived), *arrived);
        }
      } else if (arrived && span_clean_ && !congested_) {
        // The path carried this with no queue standing: the floor and the rungs come back by
        // what it carried, never by a target that merely climbed (a link just under the floor
        // would then hold the target above it until loss is proven again).
        carried_clean_ = *arrived;
        if (*arrived >= double(base_floor_) * kFloorBackMargin) floor_ = base_floor_;
      }
      span_ = rx;
      span_clean_ = true;
    }
  }
  // Picture feedback that stopped: with packets arriving it is a viewer that paused (a hidden
  // page stops its picture callbacks), otherwise a path that carries nothing.
  bool proven = false;
  if (fed_back_ && unanswered_since_ && now > *unanswered_since_ && now - *unanswered_since_ > kFeedbackDeadline) {
    if (arriving_ && now.since(*arriving_) <= kArrivalsFresh) {
      ++stats_.paused_reports;
    } else {
      ++stats_.late_feedback;
      proven = true;
    }
  }
  const bool congested = std::exchange(congested_, false) || proven || loss_proven_;
  if (congested) {
    span_clean_ = false;
    carried_clean_.reset();
  }
  clean_reports_ = congested ? 0 : (clean_reports_ == std::numeric_limits<std::uint32_t>::max() ? clean_reports_ : clean_reports_ + 1);

  // A loss proven while the cut before it holds was measured at the rate cut to: it stays for
  // the cut after the hold.
  if (hold_until_ && now < *hold_until_) return Report{false, target_};
  hold_until_.reset();
  if (std::exchange(loss_proven_, false)) proven = true;
  const std::optional<double> arrived_bps = std::exchange(arrived_bps_, std::nullopt);

  const std::uint32_t old = target_;
  const std::uint32_t cap = this->cap();
  const auto scaled = [&](double factor) {
    return std::min(std::round(double(old) * factor), double(std::numeric_limits<std::uint32_t>::max()));
  };
  if (congested) {
    // A fifth off what went, where the encoder did not fill the target (as it lags one that
    // climbs): a fifth off a target it did not use would leave the queue growing.
    double cut = std::round(std::min(double(old), pushed_bps_.value_or(double(old))) * 0.8);
    // What arrived of what went out while the sender tested the path and lost packets.
    if (arrived_bps) cut = std::min(cut, std::round(*arrived_bps));
    // Once the viewer's reports proved the path narrower than the floor, the floor follows every
    // cut until the path carries more again: a floor above what the path carries would hold the
    // rate where the link drops it.
    if (proven || floor_ < base_floor_) floor_ = std::min(floor_, std::max(kLowestFloor, std::uint32_t(cut)));
    target_ = clamp(cut, cap);
    hold_until_ = now + hold_;
    // Only a cut to what arrived answered the loss before it; after a cut by delay alone, loss
    // must still prove the path narrower (or the floor would hold the rate over the link).
    if (arrived_bps) cut_at_ = now;
    ++stats_.cuts;
  } else {
    target_ = clamp(scaled(1.05), cap);
    if (target_ > old) ++stats_.raises;
  }
  const Report report{target_ != old, target_};

  if (last_rung_change_ && now.since(*last_rung_change_) < kRungSpacing) return report;
  std::optional<std::size_t> next;
  if (congested) {
    // Once under the floor, cuts that only hover where a rung was left change nothing for the
    // picture: a rung goes when the rate halved since the last one went, as it comes back at twice.
    const bool halved = left_at_.empty() || double(target_) * 2.0 <= double(left_at_.back());
    if (target_ <= std::min(cap, floor_) && halved && index_ + 1 < ladder_.size()) {
      next = index_ + 1;
      left_at_.push_back(target_);
      ++stats_.steps_down;
    }
  } else if (index_ > 0 && clean_reports_ > kCleanReportsToClimb) {
    // The frame rate comes back with what the path carried: twice the rate a rung was left at is
    // room for it again, and every rung the path has room for comes back at once. Near the cap,
    // one rung.
    const double carried = carried_clean_.value_or(0);
    std::size_t up = index_;
    while (up > 0 && up <= left_at_.size() && carried >= 2.0 * double(left_at_[up - 1])) --up;
    if (up == index_ && double(cap) * 0.9 <= double(target_)) --up;
    if (up < index_) {
      next = up;
      stats_.steps_up += index_ - up;
      left_at_.resize(std::min(left_at_.size(), up));
    }
  }
  if (next) {
    const QualityRung previous = ladder_[index_];
    index_ = *next;
    last_rung_change_ = now;
    clean_reports_ = 0;
    pending_ = RungChange{ladder_[index_], previous};
  }
  return report;
}

void Governor::set_ceiling(const Ceiling& c) {
  if (c == ceiling_) return;
  const QualityRung previous = rung();
  ceiling_ = c;
  base_floor_ = std::min(base_floor_, c.bitrate);
  floor_ = std::min(floor_, c.bitrate);
  restart_ladder(previous);
}

void Governor::set_path_profile(PathProfile p) {
  if (profile_ == p) return;
  profile_ = p;
  restart_ladder(rung());
}

void Governor::set_uplink_share(std::uint32_t share) {
  if (share_ == share) return;
  share_ = share;
  target_ = clamp(double(target_), cap());
}

void Governor::set_picture_height(std::uint32_t height) {
  if (height == picture_height_) return;
  picture_height_ = height;
  restart_ladder(rung());
}

void Governor::restart_ladder(QualityRung previous) {
  Ceiling effective = ceiling_;
  if (profile_) {
    effective.bitrate = std::min(effective.bitrate, *profile_ == PathProfile::Direct ? kDirectCap : kRelayCap);
    effective.fps = std::min<std::uint32_t>(effective.fps, 60);
  }
  if (share_) effective.bitrate = std::min(effective.bitrate, *share_);
  target_ = clamp(double(target_), effective.bitrate);
  ladder_ = effective.rungs(picture_height_);
  index_ = 0;
  last_rung_change_.reset();
  left_at_.clear();
  clean_reports_ = 0;
  if (ladder_[0] != previous) pending_ = RungChange{ladder_[0], previous};
}

GovernorState Governor::state(Instant now) const {
  if (hold_until_ && now < *hold_until_) return GovernorState::Holding;
  if (target_ >= cap()) return GovernorState::Ceiling;
  if (target_ <= floor_) return GovernorState::Pinned;
  return GovernorState::Climbing;
}

}  // namespace transport::governor
