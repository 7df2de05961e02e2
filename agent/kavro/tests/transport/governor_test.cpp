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
  g.on_frame_sent(first_id, 0, now);
  g.on_frame_sent(first_id + 1, 1'000, now);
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

TEST(Governor, FeedbackMatchingAndMovingClockOffsets) {
  Governor g(config(20'000'000, 2'500'000));
  for (std::uint32_t id = 0; id < 601; ++id) g.on_frame_sent(id, std::int64_t(id) * 1000, t0);
  g.on_feedback(t0, fb(0, 5'000));  // fell out of the ring
  EXPECT_EQ(g.stats().unmatched, 1u);
  EXPECT_EQ(g.stats().matched, 0u);

  // A viewer whose offset estimate moves (as a queue toward it moves it) keeps the window: the
  // arrival times alone show the delay growing.
  g.on_feedback(t0, fb(600, 700'000, 0));
  g.on_feedback(t0, fb(599, 699'000, 10'000));
  g.on_feedback(t0, fb(598, 748'000, -40'000));
  EXPECT_EQ(g.stats().last_excess_us, 50'000);
  EXPECT_EQ(g.stats().matched, 3u);
  EXPECT_LT(g.on_report(t0, {}).target, 20'000'000u);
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
  g.on_frame_sent(1, 0, t0);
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
  g.on_frame_sent(1, 0, t0);
  g.on_frame_sent(2, 0, t0);
  g.on_frame_sent(3, 0, t0);
  g.on_feedback(t0, fb(1, 10'000));
  g.on_feedback(t0 + 30s, fb(2, 55'000));  // exactly 30 s: the minimum stays
  EXPECT_EQ(g.stats().last_excess_us, 45'000);
  g.on_feedback(t0 + 30s + 1ns, fb(3, 70'000));  // the 10 ms sample has aged out
  EXPECT_EQ(g.stats().last_excess_us, 15'000);
}

// Picture feedback that stops while frames still go out: the path is not carrying them.
TEST(Governor, FeedbackThatStopsIsCongestion) {
  struct Case {
    const char* what;
    bool answered;             // a feedback for frame 1 came
    std::uint32_t last_fb;     // 0: none after frame 1's
    Duration report_after;     // since frame 2 went out
    std::uint32_t target;
  };
  const Case cases[] = {
      {"a viewer that never answers is judged by its other reports", false, 0, 5s, 3'000'000},
      {"frame 2 unanswered for exactly the deadline", true, 0, 1s, 3'000'000},
      {"frame 2 unanswered past the deadline: cut, under the starting floor", true, 0, 1001ms, 2'400'000},
      {"frame 3 answered: frame 2's gap no longer counts", true, 3, 5s, 3'000'000},
      {"frame 2 answered, frame 3 out and unanswered too long", true, 2, 5s, 2'400'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Governor g(config(3'000'000, 2'500'000));
    g.on_frame_sent(1, 0, t0);
    g.on_frame_sent(2, 100'000, t0 + 100ms);
    g.on_frame_sent(3, 200'000, t0 + 200ms);
    if (c.answered) g.on_feedback(t0 + 50ms, fb(1, 20'000));
    if (c.last_fb) g.on_feedback(t0 + 300ms, fb(c.last_fb, std::int64_t(c.last_fb - 1) * 100'000 + 20'000));
    // An older answer arriving late moves nothing back.
    if (c.last_fb == 3) g.on_feedback(t0 + 310ms, fb(2, 120'000));
    const Duration from = c.last_fb == 2 ? 200ms : 100ms;
    EXPECT_EQ(g.on_report(t0 + from + c.report_after, {}).target, c.target);
    EXPECT_EQ(g.stats().late_feedback, c.target < 3'000'000u ? 1u : 0u);
    if (c.target < 3'000'000u) {
      EXPECT_EQ(g.floor(), c.target);
      EXPECT_EQ(g.state(t0 + 10s), GovernorState::Pinned);
    }
  }
}

// The viewer's reception reports: more than a tenth lost cuts to what arrived of what went out.
TEST(Governor, LossTheViewerReportsCutsToWhatArrived) {
  struct Case {
    const char* what;
    std::uint32_t expected;  // packets the report's highest sequence number moved on
    std::int32_t lost;       // packets its lost count moved on
    std::uint64_t reports;   // reports counted since the first (0: no new report)
    std::uint32_t target;
    std::uint32_t floor;
  };
  // 375,000 bytes on the wire in the 500 ms between the two reports: 6 Mbit/s went out.
  const Case cases[] = {
      {"no new report", 100, 60, 0, 20'000'000, 2'500'000},
      {"a tenth lost is no congestion", 100, 10, 1, 20'000'000, 2'500'000},
      {"11 in 100 lost: 89 % of 6 Mbit/s", 100, 11, 1, 5'340'000, 2'500'000},
      {"half lost: 3 Mbit/s arrived", 100, 50, 3, 3'000'000, 2'500'000},
      {"nine tenths lost: under the floor, which follows", 100, 90, 1, 600'000, 600'000},
      {"everything lost: the lowest floor", 100, 100, 1, 250'000, 250'000},
      {"duplicates count negative loss", 100, -5, 1, 20'000'000, 2'500'000},
      {"an older report (the sequence number went back)", std::uint32_t(-100), 90, 1, 20'000'000, 2'500'000},
      {"nothing new received: no rate to judge", 0, 0, 1, 20'000'000, 2'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Governor g(config(20'000'000, 2'500'000));
    pacer::Counters counters;
    counters.reception_reports = 1;
    counters.highest_received = 70'000;
    counters.packets_lost = 40;
    counters.bytes_on_wire = 1'000'000;
    EXPECT_EQ(g.on_report(t0, counters).target, 20'000'000u);  // the baseline
    counters.reception_reports += c.reports;
    counters.highest_received += c.expected;
    counters.packets_lost += c.lost;
    counters.bytes_on_wire += 375'000;
    EXPECT_EQ(g.on_report(t0 + 500ms, counters).target, c.target);
    EXPECT_EQ(g.floor(), c.floor);
    EXPECT_EQ(g.stats().lossy_reports, c.target < 20'000'000u ? 1u : 0u);
  }
}

// Under the floor it started with, the target climbs back by its 5 % steps (never a jump to
// that floor, also when the uplink share moves), and the ladder steps down meanwhile.
TEST(Governor, UnderTheFloorClimbsBackStepByStep) {
  Governor g(config(20'000'000, 2'500'000));
  g.set_path_profile(PathProfile::Direct);
  pacer::Counters counters;
  counters.reception_reports = 1;
  g.on_report(t0, counters);
  counters.reception_reports = 2;
  counters.highest_received = 100;
  counters.packets_lost = 90;
  counters.bytes_on_wire = 375'000;
  EXPECT_EQ(g.on_report(t0 + 500ms, counters).target, 600'000u);
  EXPECT_EQ(g.rung_index(), 1u) << "at the (lowered) floor a congested report steps down";
  g.set_uplink_share(50'000'000);
  EXPECT_EQ(g.target(), 600'000u);
  EXPECT_FALSE(g.on_report(t0 + 2s, counters).changed) << "held";
  EXPECT_EQ(g.on_report(t0 + 2500ms + 1ns, counters).target, 630'000u);
  EXPECT_EQ(g.on_report(t0 + 3s, counters).target, 661'500u);
  EXPECT_EQ(g.state(t0 + 3s), GovernorState::Climbing);
  // From now on a delay alone cuts under that floor too: the path proved narrower than it.
  congest(g, t0 + 3500ms, 10);
  EXPECT_EQ(g.on_report(t0 + 3500ms, counters).target, 529'200u);
  EXPECT_EQ(g.floor(), 529'200u);
}

}  // namespace
}  // namespace transport::governor
