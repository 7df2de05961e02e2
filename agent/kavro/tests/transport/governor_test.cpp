#include "transport/governor.h"

#include <gtest/gtest.h>

namespace transport::governor {
namespace {

using namespace std::chrono_literals;
namespace ch = kavro::signal::messages::channel;
using session::quality::ResolutionClass;

const Instant t0{10'000'000'000};

GovernorConfig config(std::uint32_t bitrate, std::uint32_t floor) {
  return {50ms, 30s, 2s, {bitrate, 60, ResolutionClass::Native}, floor};
}

ch::Feedback fb(std::uint32_t id, std::int64_t arrival_us, std::int64_t offset_us = 0) {
  return ch::Feedback{ch::Fb{id, arrival_us, 0, 0, offset_us}};
}
ch::Feedback dropped(std::uint32_t total) { return ch::Feedback{ch::Stats{0, total, 0, 0, 0, 0}}; }

// Two frames whose second one arrives 60 ms later than the first relative to its send time.
void congest(Governor& g, Instant now, std::uint32_t first_id = 1) {
  g.on_frame_sent(first_id, 0);
  g.on_frame_sent(first_id + 1, 1'000);
  g.on_feedback(now, fb(first_id, 10'000));
  g.on_feedback(now, fb(first_id + 1, 1'000 + 70'000));
}

TEST(Governor, CongestionCutsByAFifthAndHolds) {
  Governor g(config(10'000'000, 2'500'000));
  congest(g, t0);
  EXPECT_EQ(g.stats().last_excess_us, 60'000);
  const Report r = g.on_report(t0, {});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.target, 8'000'000u);
  EXPECT_EQ(g.state(t0 + 1s), GovernorState::Holding);
  congest(g, t0 + 1s, 10);
  const Report held = g.on_report(t0 + 1999ms, {});
  EXPECT_FALSE(held.changed);
  EXPECT_EQ(held.target, 8'000'000u);
  EXPECT_EQ(g.state(t0 + 2s), GovernorState::Climbing);
  EXPECT_EQ(g.stats().cuts, 1u);
}

TEST(Governor, CleanReportRaisesByFivePercentUpToTheCap) {
  Governor g(config(19'900'000, 2'000'000));
  g.set_ceiling({20'000'000, 60, ResolutionClass::Native});
  EXPECT_EQ(g.target(), 19'900'000u);
  EXPECT_FALSE(g.pending_rung_change());  // same top rung
  EXPECT_EQ(g.on_report(t0, {}).target, 20'000'000u);
  EXPECT_EQ(g.state(t0), GovernorState::Ceiling);
  EXPECT_FALSE(g.on_report(t0 + 1s, {}).changed);
}

TEST(Governor, CutToTheFloorStepsARungDownThenSixthCleanReportClimbs) {
  Governor g(config(2'600'000, 2'500'000));
  congest(g, t0);
  EXPECT_EQ(g.on_report(t0, {}).target, 2'500'000u);  // the floor, not 2,080,000
  EXPECT_EQ(g.rung_index(), 1u);
  ASSERT_TRUE(g.pending_rung_change());
  EXPECT_EQ(g.take_rung_change()->next, (QualityRung{30, ResolutionClass::Native}));
  EXPECT_FALSE(g.pending_rung_change());
  for (int s = 1; s <= 5; ++s) {
    g.on_report(t0 + std::chrono::seconds(s), {});
    EXPECT_EQ(g.rung_index(), 1u) << s;
  }
  g.on_report(t0 + 6s, {});
  EXPECT_EQ(g.rung_index(), 0u);
  EXPECT_EQ(g.take_rung_change()->previous, (QualityRung{30, ResolutionClass::Native}));
  EXPECT_EQ(g.stats().steps_down, 1u);
  EXPECT_EQ(g.stats().steps_up, 1u);
}

TEST(Governor, CapsFromPathProfileAndUplinkShare) {
  Governor g(config(80'000'000, 10'000'000));
  g.set_path_profile(PathProfile::Relay);
  EXPECT_EQ(g.cap(), 25'000'000u);
  EXPECT_EQ(g.target(), 25'000'000u);
  g.set_path_profile(PathProfile::Direct);
  EXPECT_EQ(g.cap(), 80'000'000u);
  EXPECT_EQ(g.target(), 25'000'000u);  // a restart never raises the target

  Governor h(config(20'000'000, 2'500'000));
  h.set_uplink_share(1'000'000);
  EXPECT_EQ(h.target(), 1'000'000u);  // the cap wins over the floor
  EXPECT_EQ(h.state(t0), GovernorState::Ceiling);
}

TEST(Governor, FeedbackMatchingAndClockOffsetJumps) {
  Governor g(config(20'000'000, 2'500'000));
  for (std::uint32_t id = 0; id < 601; ++id) g.on_frame_sent(id, std::int64_t(id) * 1000);
  g.on_feedback(t0, fb(0, 5'000));  // fell out of the ring
  EXPECT_EQ(g.stats().unmatched, 1u);
  EXPECT_EQ(g.stats().matched, 0u);

  g.on_feedback(t0, fb(600, 700'000, 0));
  g.on_feedback(t0, fb(599, 699'000, 10'000));  // a jump of exactly 10,000 keeps the window
  EXPECT_EQ(g.stats().window_resets, 0u);
  g.on_feedback(t0, fb(598, 698'000, 20'001));  // 10,001 empties it
  EXPECT_EQ(g.stats().window_resets, 1u);
  EXPECT_EQ(g.stats().last_excess_us, 0);
  EXPECT_EQ(g.stats().matched, 3u);
}

TEST(Governor, DropsBeyondWithheldFramesAreCongestion) {
  struct Case {
    std::uint32_t viewer_drops;
    bool congested;
  };
  for (const Case& c : {Case{7, true}, Case{6, false}}) {
    Governor g(config(10'000'000, 1'000'000));
    g.on_feedback(t0, dropped(100));  // baseline
    g.on_feedback(t0, dropped(100 + c.viewer_drops));
    pacer::Counters counters;
    counters.frames_refused = 4;
    const Report r = g.on_report(t0, counters);
    EXPECT_EQ(r.target, c.congested ? 8'000'000u : 10'000'000u) << c.viewer_drops;
    EXPECT_EQ(g.stats().unexplained_drop_reports, 1u);
    EXPECT_EQ(g.withheld(), 0u);
  }
  // A smaller running total restarts the count silently; send failures count once a frame is out.
  Governor g(config(10'000'000, 1'000'000));
  g.on_send_failed();
  EXPECT_EQ(g.withheld(), 0u);
  g.on_frame_sent(1, 0);
  g.on_send_failed();
  EXPECT_EQ(g.withheld(), 1u);
  g.on_feedback(t0, dropped(50));
  g.on_feedback(t0, dropped(10));
  g.on_feedback(t0, dropped(12));
  g.on_report(t0, {});
  EXPECT_EQ(g.stats().unexplained_drop_reports, 1u);
  EXPECT_EQ(g.target(), 10'000'000u);
}

TEST(Governor, DelayWindowKeepsThirtySecondsOfMinimum) {
  Governor g(config(20'000'000, 2'500'000));
  g.on_frame_sent(1, 0);
  g.on_frame_sent(2, 0);
  g.on_frame_sent(3, 0);
  g.on_feedback(t0, fb(1, 10'000));
  g.on_feedback(t0 + 30s, fb(2, 55'000));  // exactly 30 s: the minimum stays
  EXPECT_EQ(g.stats().last_excess_us, 45'000);
  g.on_feedback(t0 + 30s + 1ns, fb(3, 70'000));  // the 10 ms sample has aged out
  EXPECT_EQ(g.stats().last_excess_us, 15'000);
}

}  // namespace
}  // namespace transport::governor
