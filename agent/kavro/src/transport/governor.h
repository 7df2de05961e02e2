#pragma once
// Per-viewer bitrate governor: reads congestion from the viewer's own feedback (one-way delay
// that stays above the window's minimum, drops beyond what the streamer withheld, packets its
// reception reports count lost over enough of them, picture feedback that stops while nothing
// reaches the viewer), cuts the target and holds, grows it by 5 % on clean reports, and steps
// the quality ladder down at the floor and up as the rate comes back.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "signal/messages/feedback.h"
#include "transport/pacer.h"
#include "model/quality.h"

namespace transport::governor {

using common::clock::Duration;
using common::clock::Instant;
using session::quality::Ceiling;
using session::quality::QualityRung;

inline constexpr std::uint32_t kDirectCap = 100'000'000;
inline constexpr std::uint32_t kRelayCap = 25'000'000;

enum class PathProfile : std::uint8_t { Direct, Relay };

enum class GovernorState : std::uint8_t { Ceiling, Holding, Climbing, Pinned };
std::string_view to_string(GovernorState s);

struct GovernorConfig {
  Duration congestion_threshold{};
  Duration delay_window{};
  Duration hold_time{};
  Ceiling ceiling;
  std::uint32_t floor = 0;
  std::uint32_t picture_height = 0;  // of the screen sent (0: not known), for the ladder
};

struct Statistics {
  std::uint64_t cuts = 0;
  std::uint64_t raises = 0;
  std::uint64_t matched = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t unexplained_drop_reports = 0;
  std::uint64_t pacer_refusals = 0;
  std::int64_t last_delay_us = 0;
  std::int64_t last_excess_us = 0;
  std::uint64_t steps_down = 0;
  std::uint64_t steps_up = 0;
  std::uint64_t window_resets = 0;
  std::uint64_t lossy_reports = 0;  // loss judgements finding more than a tenth lost
  std::uint64_t late_feedback = 0;  // reports with a frame out, unanswered, and nothing arriving
  std::uint64_t paused_reports = 0;  // the same while reception reports show packets arriving
};

struct RungChange {
  QualityRung next;
  QualityRung previous;
  friend bool operator==(const RungChange&, const RungChange&) = default;
};

struct Report {
  bool changed = false;
  std::uint32_t target = 0;
};

class Governor {
 public:
  explicit Governor(const GovernorConfig& config);

  // `at` is when it was handed over on this governor's clock, to notice feedback that stops.
  void on_frame_sent(std::uint32_t frame_id, std::int64_t send_time_us, Instant at);
  void on_feedback(Instant now, const kavro::signal::messages::channel::Feedback& record);
  // A frame handed to the peer failed: counted once the ring holds a frame.
  void on_send_failed();
  Report on_report(Instant now, const pacer::Counters& counters);
  void set_ceiling(const Ceiling& c);
  void set_path_profile(PathProfile p);
  void set_path_profile_relay(bool relay) { set_path_profile(relay ? PathProfile::Relay : PathProfile::Direct); }
  void set_uplink_share(std::uint32_t share);
  // The screen sent changed size: a ladder of other pictures starts from its top.
  void set_picture_height(std::uint32_t height);
  GovernorState state(Instant now) const;

  // The ceiling's bitrate lowered by the path profile, then by the uplink share.
  std::uint32_t cap() const;
  // The same without the uplink share: what the viewer could use if the uplink allowed it.
  // The uplink split takes its demand from this, so a share can grow back.
  std::uint32_t path_cap() const;

  std::uint32_t target() const { return target_; }
  std::uint32_t floor() const { return floor_; }
  // The rate this viewer gets: the target, lowered to what the path was seen to carry to the
  // viewer the last time the sender tested it (a link that drops may carry less).
  std::uint32_t path_rate() const { return carried_ ? std::min(target_, *carried_) : target_; }
  const Ceiling& ceiling() const { return ceiling_; }
  std::optional<PathProfile> path_profile() const { return profile_; }
  std::optional<std::uint32_t> uplink_share() const { return share_; }
  const std::vector<QualityRung>& ladder() const { return ladder_; }
  std::size_t rung_index() const { return index_; }
  const QualityRung& rung() const { return ladder_[index_]; }
  std::optional<RungChange> take_rung_change() { return std::exchange(pending_, std::nullopt); }
  const std::optional<RungChange>& pending_rung_change() const { return pending_; }
  std::optional<Instant> hold_until() const { return hold_until_; }
  std::uint64_t withheld() const { return withheld_; }
  const Statistics& stats() const { return stats_; }

 private:
  struct Sent {
    std::uint32_t id = 0;
    std::int64_t time_us = 0;
    Instant at;
  };
  struct Sample {
    Instant at;
    std::int64_t delay_us = 0;
  };
  // Reception reports read since a loss judgement: packets expected and lost are told apart
  // only over enough of them, and the bytes that went meanwhile say how hard the sender was
  // pushing when it sent those very packets.
  struct LossSpan {
    std::uint32_t highest = 0;
    std::int32_t lost = 0;
    std::optional<pacer::SentMark> sent;
  };

  std::uint32_t clamp(double v, std::uint32_t cap) const;
  // By value: the previous rung usually lives in the ladder being replaced.
  void restart_ladder(QualityRung previous);

  Duration threshold_;
  Duration window_;
  Duration hold_;
  Ceiling ceiling_;
  std::uint32_t picture_height_;
  std::uint32_t base_floor_;  // the floor the viewer started with, lowered only by its ceilings
  std::uint32_t floor_;       // under base_floor_ once proven congestion took it there
  std::optional<PathProfile> profile_;
  std::optional<std::uint32_t> share_;
  std::uint32_t target_;
  std::vector<QualityRung> ladder_;
  std::size_t index_ = 0;
  std::vector<Sent> ring_;
  std::size_t ring_head_ = 0;  // oldest
  std::size_t ring_count_ = 0;
  std::deque<Sample> delays_;
  std::optional<std::int64_t> offset_;
  // The smallest excess over the window's minimum since the last report: a queue holds every
  // frame back; a resent packet, or the backlog a paused viewer answers at once, only a few.
  std::optional<std::int64_t> least_excess_;
  std::optional<std::uint32_t> dropped_seen_;
  std::uint64_t viewer_drops_ = 0;
  std::uint64_t withheld_ = 0;
  std::uint64_t refusals_seen_ = 0;
  // Picture feedback: whether any came, and when the oldest frame sent after the newest one
  // it answered went out (none while every frame sent so far is answered).
  bool fed_back_ = false;
  std::optional<Instant> unanswered_since_;
  std::optional<Instant> newest_answered_;
  // The reception report last read, when one last showed packets arriving, and the span of
  // reports since the last loss judgement.
  std::uint64_t reports_seen_ = 0;
  std::optional<std::pair<std::uint32_t, std::int32_t>> reception_;
  std::optional<Instant> arriving_;
  std::optional<LossSpan> span_;
  bool span_clean_ = true;  // no report since the span began found congestion
  std::optional<std::uint32_t> carried_;
  // What arrived over the last span with no loss proven and no congestion, since the last cut.
  std::optional<double> carried_clean_;
  // Loss proven and not yet acted on (a hold keeps it for the cut after it), and the least that
  // arrived of what the sender pushed meanwhile: what that cut goes to.
  bool loss_proven_ = false;
  std::optional<double> arrived_bps_;
  std::optional<Instant> cut_at_;  // the last cut to what arrived: loss of packets sent before it is its
  // What the sender pushed over the last span, when that tested the path.
  std::optional<double> pushed_bps_;
  // The target at which each rung above the current one was left, top rung first: a path that
  // carried twice that brings the rung back.
  std::vector<std::uint32_t> left_at_;
  bool congested_ = false;
  std::uint32_t clean_reports_ = 0;
  std::optional<Instant> hold_until_;
  std::optional<Instant> last_rung_change_;
  std::optional<RungChange> pending_;
  Statistics stats_;
};

}  // namespace transport::governor
