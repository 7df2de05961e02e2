#include "transport/governor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>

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

// A frame answered 10 ms after it went out, and the report that takes it: the window's minimum.
void baseline(Governor& g, Instant now, const pacer::Counters& counters = {}) {
  g.on_frame_sent(999, 0, now);
  g.on_feedback(now, fb(999, 10'000));
  g.on_report(now, counters);
}

// The viewer's reception report `n`: its highest packet and lost count, the frame that carried
// that packet sent at `at` with `picture` bytes gone by then.
void reception(pacer::Counters& c, std::uint64_t n, std::uint32_t highest, std::int32_t lost, Instant at,
               std::uint64_t picture) {
  c.reception_reports = n;
  c.highest_received = highest;
  c.packets_lost = lost;
  c.highest_sent = pacer::SentMark{at, picture};
}

// Two frames that both arrive 60 ms later than the baseline relative to their send times.
void congest(Governor& g, Instant now, std::uint32_t first_id = 1) {
  g.on_frame_sent(first_id, 0, now);
  g.on_frame_sent(first_id + 1, 1'000, now);
  g.on_feedback(now, fb(first_id, 70'000));
  g.on_feedback(now, fb(first_id + 1, 1'000 + 70'000));
}

TEST(Governor, CongestionCutsByAFifthAndHolds) {
  Governor g(config(10'000'000, 2'500'000));
  baseline(g, t0 - 500ms);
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

// A queue cuts a fifth off what went where the encoder did not fill the target (it lags one that
// climbs): a fifth off a target it did not use would leave the queue growing. A quiet screen
// tests nothing of the path. The span's frames went in 500 ms under a 20 Mbit/s target.
TEST(Governor, ACutGoesAFifthUnderWhatWent) {
  struct Case {
    const char* what;
    std::uint64_t bytes;  // of picture in the span
    std::uint32_t target;
  };
  for (const Case& c : {Case{"half the target went: a fifth off that", 625'000, 8'000'000},
                        Case{"the target went: a fifth off it", 1'250'000, 16'000'000},
                        Case{"a quiet screen: a fifth off the target", 1'500, 16'000'000}}) {
    SCOPED_TRACE(c.what);
    Governor g(config(20'000'000, 2'500'000));
    pacer::Counters counters;
    reception(counters, 1, 0, 0, t0, 0);
    baseline(g, t0, counters);
    reception(counters, 2, 400, 0, t0 + 500ms, c.bytes);
    congest(g, t0 + 1s);
    EXPECT_EQ(g.on_report(t0 + 1s, counters).target, c.target);
    EXPECT_EQ(g.floor(), 2'500'000u);
  }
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
  baseline(g, t0 - 500ms);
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

// A rung that would send the same picture is passed over, whatever rebuilds the ladder.
TEST(Governor, TheLadderIsOfThePictureSent) {
  GovernorConfig c = config(20'000'000, 2'500'000);
  c.picture_height = 720;
  Governor g(c);
  const std::vector<QualityRung> small{{60, ResolutionClass::Native}, {30, ResolutionClass::Native}, {15, ResolutionClass::Native}};
  EXPECT_EQ(g.ladder(), small);
  g.set_path_profile(PathProfile::Relay);
  EXPECT_EQ(g.ladder(), small);
  g.set_picture_height(1080);
  EXPECT_EQ(g.ladder().back(), (QualityRung{15, ResolutionClass::P720}));
  EXPECT_EQ(g.ladder().size(), 4u);
}

TEST(Governor, FeedbackMatchingAndClockOffsetJumps) {
  Governor g(config(20'000'000, 2'500'000));
  for (std::uint32_t id = 0; id < 601; ++id) g.on_frame_sent(id, std::int64_t(id) * 1000, t0);
  g.on_feedback(t0, fb(0, 5'000, 777'777));  // fell out of the ring: its offset is not kept
  EXPECT_EQ(g.stats().unmatched, 1u);
  EXPECT_EQ(g.stats().matched, 0u);

  // An offset that moves back by more than 10 ms is a new clock on the viewer, set ahead: the
  // window restarts; unless the delay's excess is at least one and a half times the move, as a
  // queue that holds the viewer's pongs back too moves it. A move ahead (a clock set back, or a
  // queue draining) keeps the window: lower delays take its minimum themselves. The viewer's
  // offset may be any 64-bit number.
  struct Case {
    std::int64_t jump_us;
    std::int64_t growth_us;  // of the second frame's delay over the first's
    bool reset;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : {Case{10'000, 0, false}, Case{-10'000, 0, false}, Case{10'001, 0, false}, Case{-10'001, 0, true},
                        Case{-1'000'000, 1'000'000, true}, Case{-40'000, 60'000, false}, Case{-40'001, 60'000, true},
                        Case{30'000, 60'000, false}, Case{1'000'000, 0, false}, Case{kMin, 0, true},
                        Case{kMin, 60'000, true}, Case{kMax, 0, false}}) {
    Governor h(config(20'000'000, 2'500'000));
    h.on_frame_sent(1, 0, t0);
    h.on_frame_sent(2, 100'000, t0);
    h.on_feedback(t0, fb(1, 10'000, 0));
    h.on_feedback(t0, fb(2, 110'000 + c.growth_us, c.jump_us));
    EXPECT_EQ(h.stats().window_resets, c.reset ? 1u : 0u) << c.jump_us << " " << c.growth_us;
    EXPECT_EQ(h.stats().last_excess_us, c.reset ? 0 : c.growth_us) << c.jump_us << " " << c.growth_us;
  }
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

// The viewer's reception reports: more than a tenth lost over at least 200 packets cuts, to
// what arrived of what went out when the sender was filling its target.
TEST(Governor, LossTheViewerReportsCutsToWhatArrived) {
  struct Case {
    const char* what;
    std::uint32_t expected;  // packets the report's highest sequence number moved on
    std::int32_t lost;       // packets its lost count moved on
    std::uint64_t reports;   // reports counted since the first (0: no new report)
    std::uint64_t bytes;     // of picture in the 500 ms between the frames carrying the two highest
    std::uint32_t target;
    std::uint32_t floor;
  };
  // 1,250,000 bytes in 500 ms: 20 Mbit/s, the target; 375,000: 6 Mbit/s.
  const Case cases[] = {
      {"no new report", 400, 240, 0, 1'250'000, 20'000'000, 2'500'000},
      {"a tenth lost is no congestion", 400, 40, 1, 1'250'000, 20'000'000, 2'500'000},
      {"2 of 10 lost: too few packets to tell", 10, 2, 1, 1'250'000, 20'000'000, 2'500'000},
      {"45 of 199 lost: still too few", 199, 45, 1, 1'250'000, 20'000'000, 2'500'000},
      {"45 of 400 lost at the target: 89 % of 20 Mbit/s", 400, 45, 1, 1'250'000, 16'000'000, 2'500'000},
      {"half lost: 10 Mbit/s arrived", 400, 200, 3, 1'250'000, 10'000'000, 2'500'000},
      {"nine tenths lost: under the floor, which follows", 400, 360, 1, 1'250'000, 2'000'000, 2'000'000},
      {"everything lost: the lowest floor", 400, 400, 1, 1'250'000, 250'000, 250'000},
      {"nine tenths lost of 6 Mbit/s, more than the starting floor: 600 kbit/s", 400, 360, 1, 375'000, 600'000,
       600'000},
      {"nine tenths lost of a quiet screen's 24 kbit/s: a fifth off", 400, 360, 1, 1'500, 16'000'000, 2'500'000},
      {"duplicates count negative loss", 400, -5, 1, 1'250'000, 20'000'000, 2'500'000},
      {"an older report (the sequence number went back)", std::uint32_t(-400), 360, 1, 1'250'000, 20'000'000,
       2'500'000},
      {"nothing new received: no rate to judge", 0, 0, 1, 1'250'000, 20'000'000, 2'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Governor g(config(20'000'000, 2'500'000));
    pacer::Counters counters;
    counters.reception_reports = 1;
    counters.highest_received = 70'000;
    counters.packets_lost = 40;
    counters.highest_sent = pacer::SentMark{t0 - 2s, 1'000'000};
    EXPECT_EQ(g.on_report(t0, counters).target, 20'000'000u);  // the baseline
    counters.reception_reports += c.reports;
    counters.highest_received += c.expected;
    counters.packets_lost += c.lost;
    counters.highest_sent = pacer::SentMark{t0 - 1500ms, 1'000'000 + c.bytes};
    EXPECT_EQ(g.on_report(t0 + 500ms, counters).target, c.target);
    EXPECT_EQ(g.floor(), c.floor);
    EXPECT_EQ(g.stats().lossy_reports, c.target < 20'000'000u ? 1u : 0u);
  }
  // Too few packets for one report add up over the next ones.
  Governor g(config(20'000'000, 2'500'000));
  pacer::Counters counters;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    counters.reception_reports = n;
    counters.highest_received = std::uint32_t(n - 1) * 100;
    counters.packets_lost = std::int32_t(n - 1) * 30;
    counters.highest_sent = pacer::SentMark{t0 + std::chrono::milliseconds(500 * n), (n - 1) * 1'250'000};
    g.on_report(t0 + std::chrono::milliseconds(500 * n), counters);
    EXPECT_EQ(g.stats().lossy_reports, n < 3 ? 0u : 1u) << n;
  }
  // Losses that outnumber the packets a report moved on prove a loss but no rate: a fifth off,
  // then the next cut goes to what arrived over the reports after it.
  Governor h(config(20'000'000, 2'500'000));
  pacer::Counters rx;
  reception(rx, 1, 0, 0, t0, 0);
  h.on_report(t0, rx);
  reception(rx, 2, 300, 400, t0 + 500ms, 375'000);
  EXPECT_EQ(h.on_report(t0 + 500ms, rx).target, 16'000'000u);
  EXPECT_EQ(h.floor(), 2'500'000u);
  reception(rx, 3, 700, 600, t0 + 1s, 1'125'000);
  EXPECT_EQ(h.on_report(t0 + 1s, rx).target, 16'000'000u) << "held";
  EXPECT_EQ(h.on_report(t0 + 2500ms, rx).target, 6'000'000u) << "the 6 Mbit/s that arrived";
}

// Under the floor it started with, the target climbs back by its 5 % steps (never a jump to
// that floor, also when the uplink share moves); the floor and the frame rate are back once the
// path carried them with no loss and no queue, not once the target climbed to them.
TEST(Governor, UnderTheFloorClimbsBackStepByStep) {
  Governor g(config(20'000'000, 2'500'000));
  g.set_path_profile(PathProfile::Direct);
  pacer::Counters counters;
  reception(counters, 1, 0, 0, t0, 0);
  g.on_report(t0, counters);
  reception(counters, 2, 400, 360, t0 + 500ms, 750'000);
  EXPECT_EQ(g.on_report(t0 + 500ms, counters).target, 1'200'000u);
  EXPECT_EQ(g.floor(), 1'200'000u);
  EXPECT_EQ(g.rung_index(), 1u) << "at the (lowered) floor a congested report steps down";
  g.set_uplink_share(50'000'000);
  EXPECT_EQ(g.target(), 1'200'000u);
  EXPECT_FALSE(g.on_report(t0 + 2s, counters).changed) << "held";
  EXPECT_EQ(g.on_report(t0 + 2500ms + 1ns, counters).target, 1'260'000u);
  EXPECT_EQ(g.on_report(t0 + 3s, counters).target, 1'323'000u);
  EXPECT_EQ(g.floor(), 1'200'000u) << "under the floor it started with, the floor stays where the cut took it";
  // Meanwhile a delay alone cuts under the floor the viewer started with: the path proved
  // narrower than that.
  g.on_frame_sent(999, 0, t0 + 3s);
  g.on_feedback(t0 + 3s, fb(999, 10'000));
  g.on_report(t0 + 3500ms, counters);
  congest(g, t0 + 4s, 10);
  EXPECT_EQ(g.on_report(t0 + 4s, counters).target, 1'111'320u);
  EXPECT_EQ(g.floor(), 1'111'320u);

  // A reception report each 500 ms counting 400 packets, none lost, while the sender pushed `bps`.
  Instant now = t0 + 4s;
  const auto carried = [&](double bps) {
    now = now + 500ms;
    ++counters.reception_reports;
    counters.highest_received += 400;
    counters.highest_sent = pacer::SentMark{now, counters.highest_sent->picture + std::uint64_t(bps / 16)};
    g.on_report(now, counters);
  };
  // A path that carries 2.2 Mbit/s: the target climbs past the floor, neither the floor nor the
  // frame rate left at 1.2 Mbit/s comes back.
  for (int i = 0; i < 20; ++i) carried(2'200'000);
  EXPECT_GT(g.target(), 2'500'000u);
  EXPECT_EQ(g.floor(), 1'111'320u);
  EXPECT_EQ(g.rung_index(), 1u);
  // 4 Mbit/s pushed while a queue stands: no proof the path carries it.
  const std::uint32_t before = g.target();
  congest(g, now, 20);
  carried(4'000'000);
  EXPECT_EQ(g.target(), std::uint32_t(std::lround(before * 0.8)));
  EXPECT_EQ(g.floor(), 1'111'320u);
  // The path carries what the sender pushes: the floor is back once that is a quarter over it,
  // the frame rate once it is twice what the rung was left at, and no further.
  for (int i = 0; i < 4; ++i) carried(0);
  std::optional<std::uint32_t> floor_back_at;
  while (g.target() < 20'000'000u && now < t0 + 100s) {
    const std::uint32_t pushed = g.target();
    carried(pushed);
    if (!floor_back_at && g.floor() == 2'500'000u) floor_back_at = pushed;
    if (pushed >= 2'400'000u && now >= t0 + 10s) {
      EXPECT_EQ(g.rung_index(), 0u) << pushed;
    }
  }
  EXPECT_EQ(g.target(), 20'000'000u);
  ASSERT_TRUE(floor_back_at);
  EXPECT_GE(*floor_back_at, 3'125'000u);
  EXPECT_EQ(g.floor(), 2'500'000u);
}

// A loss proven while a cut holds is not thrown away: once the hold ends, the next cut goes to
// what arrived meanwhile. Packets that went before the cut were lost to the congestion it
// answered: they prove nothing new.
TEST(Governor, ALossProvenDuringTheHoldIsWhatTheNextCutGoesTo) {
  // A reception report each 500 ms counting 400 packets more, the highest of them sent `lag`
  // before it, `bytes` of picture after the highest of the report before.
  struct Reports {
    Governor g{config(20'000'000, 2'500'000)};
    pacer::Counters counters;
    Instant now = t0;
    std::uint32_t receive(std::int32_t lost, std::uint64_t bytes, Duration lag = Duration(0)) {
      now = now + 500ms;
      ++counters.reception_reports;
      counters.highest_received += 400;
      counters.packets_lost += lost;
      const std::uint64_t before = counters.highest_sent ? counters.highest_sent->picture : 0;
      counters.highest_sent = pacer::SentMark{now - lag, before + bytes};
      return g.on_report(now, counters).target;
    }
  };
  Reports r;
  r.receive(0, 0);
  // Half of 20 Mbit/s lost: the cut to 10 Mbit/s; then, while it holds, 4 Mbit/s of it arrived.
  EXPECT_EQ(r.receive(200, 1'250'000), 10'000'000u);
  EXPECT_EQ(r.receive(200, 500'000), 10'000'000u);
  EXPECT_EQ(r.receive(0, 0), 10'000'000u);
  EXPECT_EQ(r.receive(0, 0), 10'000'000u);
  EXPECT_EQ(r.receive(0, 0), 4'000'000u);
  EXPECT_EQ(r.g.stats().cuts, 2u);
  EXPECT_EQ(r.g.floor(), 2'500'000u) << "the floor is not under what arrived";

  // Packets queued 400 ms: the report after the cut counts those that went before it.
  Reports q;
  q.receive(0, 0, 400ms);
  EXPECT_EQ(q.receive(200, 1'250'000, 400ms), 10'000'000u);
  EXPECT_EQ(q.receive(200, 500'000, 400ms), 10'000'000u);
  for (int i = 0; i < 3; ++i) q.receive(0, 0, 400ms);
  EXPECT_EQ(q.g.stats().cuts, 1u);
  EXPECT_GT(q.g.target(), 10'000'000u) << "the rate climbs once the hold ends";
  EXPECT_EQ(q.g.stats().lossy_reports, 2u);

  // A cut by a queue alone answered no loss: half of what went before it, lost, still proves the
  // path narrower once the hold ends.
  Reports d;
  baseline(d.g, d.now);
  d.receive(0, 0, 600ms);
  congest(d.g, d.now);
  EXPECT_EQ(d.receive(0, 1'250'000, 600ms), 16'000'000u);
  EXPECT_EQ(d.receive(200, 1'250'000, 600ms), 16'000'000u);
  d.receive(0, 0, 600ms);
  d.receive(0, 0, 600ms);
  EXPECT_EQ(d.receive(0, 0, 600ms), 10'000'000u) << "the 10 Mbit/s that arrived";
}

// A viewer's path as the live loop meets it: frames leave at the rung's frame rate, as large as
// the target allows (or as the screen gives: a quiet screen is one small frame a second); each
// goes in packets of 1,200 bytes through a token bucket of some capacity with 400 ms of queue
// (what would wait longer is dropped) and random loss (a packet lost and resent holds its frame
// back 100 ms); the viewer answers every frame it gets on its own clock, with the offset its last
// pong (one a second, held back by the queue as the frames are) gave, and sends a reception
// report 0.5-1.5 s after the last, counting the packets that reached it by then (those still
// queued are not in it); the sender's own pacer keeps what it let go; the governor reports
// every 500 ms, as the session's rate fitting does.
struct Path {
  static constexpr double kWide = 1e9;
  // A moving screen gives the encoder more than half its ceiling (as one of its size does).
  explicit Path(std::uint32_t ceiling = 20'000'000) : g{config(ceiling, ceiling / 8)}, motion_bps{ceiling * 0.6} {}
  Governor g;
  Instant now = t0;
  double motion_bps;
  double capacity_bps = kWide;
  double loss = 0;
  bool quiet = false;
  bool paused = false;  // a hidden page: no picture answers, reception reports go on
  std::int64_t viewer_clock_us = 5'000'000;  // the viewer's clock minus the host's
  std::int64_t estimate_us = -5'000'000;     // the viewer's estimate of host minus viewer
  std::int32_t extra_lost = 0;               // packets the next reception report counts lost besides
  // Measured as it goes.
  std::uint32_t least_target = 20'000'000;
  std::uint64_t frames = 0, answered = 0;
  std::vector<std::uint32_t> targets;  // after each report
  std::uint64_t sent = 0, overflowed = 0;  // packets sent, and dropped by the full queue
  std::vector<Instant> whole;                 // when each frame that arrived whole did

  void run(Duration length) {
    const Instant end = now + length;
    while (now < end) {
      const Duration step = quiet ? Duration(1s) : pacer::interval_at(g.rung().fps);
      const Instant next = std::min(end, now + step);
      send_frame();
      while (now < next) {
        const Instant tick = std::min(next, next_report_);
        deliver(tick);
        now = tick;
        if (now == next_report_) report();
      }
    }
  }

 private:
  struct Answer {
    Instant back;  // when the answer reaches the host
    std::uint32_t id;
    Instant arrived;
  };

  void send_frame() {
    const double demand = quiet ? 24'000 : motion_bps;  // what the screen gives, bit/s
    const double fps = quiet ? 1 : double(g.rung().fps);
    const std::uint64_t bytes = std::uint64_t(std::min(double(g.target()), demand) / 8 / fps);
    const std::uint64_t packets = std::max<std::uint64_t>(1, (bytes + 1199) / 1200);
    const std::uint32_t id = ++id_;
    g.on_frame_sent(id, us(now), now);
    pacer_.admit(now, bytes, true);
    ++frames;
    Instant arrived = now;
    bool dropped = false, resent = false;
    for (std::uint64_t p = 0; p < packets; ++p) {
      ++last_seq_;
      ++sent;
      const Instant start = std::max(now, link_free_);
      // The viewer counts a packet lost once one after it arrived.
      if (start - now > Duration(400ms)) {
        in_flight_.push_back({link_free_ + Duration(5ms), true});
        ++overflowed;
        dropped = true;
        continue;
      }
      link_free_ = start + std::chrono::nanoseconds(std::int64_t(1200 * 8 / capacity_bps * 1e9));
      const bool lost = std::uint32_t(rng_()) % 10'000 < std::uint32_t(loss * 10'000);
      resent = resent || lost;
      in_flight_.push_back({link_free_ + Duration(5ms), lost});
      arrived = std::max(arrived, link_free_ + Duration(5ms));
    }
    pacer_.on_video_sent(now, std::uint16_t(last_seq_ + 1));
    if (dropped) return;
    if (resent) arrived = arrived + Duration(100ms);
    whole.push_back(arrived);
    answers_.push_back({arrived + Duration(5ms), id, arrived});
  }

  void deliver(Instant until) {
    std::sort(answers_.begin(), answers_.end(), [](const Answer& a, const Answer& b) { return a.back < b.back; });
    while (!answers_.empty() && answers_.front().back <= until) {
      if (paused) {
        // Held by the page until it runs again; it answers them all then.
        held_.push_back(answers_.front());
      } else {
        for (auto& h : std::exchange(held_, {})) answer(h.id, answers_.front().arrived);
        answer(answers_.front().id, answers_.front().arrived);
      }
      answers_.erase(answers_.begin());
    }
  }

  void answer(std::uint32_t id, Instant arrived) {
    ++answered;
    g.on_feedback(now, fb(id, us(arrived) + viewer_clock_us, estimate_us));
  }

  void report() {
    if (now >= next_pong_) {
      // The pong waited in the queue toward the viewer, which takes it to have left half way.
      estimate_us = -viewer_clock_us - (link_free_ > now ? (link_free_ - now).count() / 2000 : 0);
      next_pong_ = now + Duration(1s);
    }
    if (now >= next_reception_) {
      while (!in_flight_.empty() && in_flight_.front().arrives <= now) {
        ++highest_;
        if (in_flight_.front().lost) ++lost_;
        in_flight_.pop_front();
      }
      lost_ += std::uint32_t(std::exchange(extra_lost, 0));
      pacer_.on_reception(highest_, std::int32_t(lost_));
      next_reception_ = now + std::chrono::milliseconds(500 + rng_() % 1001);
    }
    g.on_report(now, pacer_.counters());
    least_target = std::min(least_target, g.target());
    targets.push_back(g.target());
    next_report_ = now + Duration(500ms);
  }

  static std::int64_t us(Instant t) { return t.since(t0).count() / 1000; }

  struct Packet {
    Instant arrives;  // or would have, for one the queue dropped
    bool lost;
  };
  std::uint32_t id_ = 0;
  std::uint32_t last_seq_ = 0, highest_ = 0, lost_ = 0;
  std::deque<Packet> in_flight_;
  pacer::SendPacer pacer_{std::uint64_t(kWide), 60, t0};
  Instant link_free_ = t0;
  Instant next_report_ = t0 + Duration(500ms);
  Instant next_pong_ = t0;
  Instant next_reception_ = t0;
  std::vector<Answer> answers_, held_;
  std::minstd_rand rng_{115};
};

// A link just under the floor the viewer starts with (an eighth of the ceiling), a minute once
// the rate had a minute to find it: the rate settles under the link, nothing overflows its
// queue, and no second goes by without a whole frame.
void settles_under(Path& p, double link_bps) {
  p.capacity_bps = link_bps;
  p.run(60s);
  const std::size_t from = p.targets.size(), whole = p.whole.size();
  const std::uint64_t sent = p.sent, overflowed = p.overflowed;
  const std::uint64_t steps = p.g.stats().steps_down + p.g.stats().steps_up;
  const Instant start = p.now;
  p.run(60s);
  std::vector<Instant> arrived(p.whole.begin() + std::ptrdiff_t(whole), p.whole.end());
  std::sort(arrived.begin(), arrived.end());
  Duration longest = arrived.empty() ? Duration(60s) : arrived.front() - start;
  for (std::size_t i = 1; i < arrived.size(); ++i) longest = std::max(longest, arrived[i] - arrived[i - 1]);
  std::vector<std::uint32_t> late(p.targets.begin() + std::ptrdiff_t(from), p.targets.end());
  std::sort(late.begin(), late.end());
  const std::uint32_t median = late[late.size() / 2];
  EXPECT_LT(longest, Duration(1s)) << "a second without a whole frame";
  EXPECT_LE((p.overflowed - overflowed) * 100, p.sent - sent) << "packets the full queue dropped";
  EXPECT_LT(double(median), link_bps) << "the median target";
  EXPECT_GT(double(median), link_bps / 2) << "the median target";
  EXPECT_GT(double(p.least_target), link_bps / 2) << "no cut goes under half the link, from the first";
  EXPECT_EQ(p.g.stats().steps_down + p.g.stats().steps_up, steps) << "the frame rate settles too";
  EXPECT_LE(p.g.rung_index(), 1u) << "a link that carries an eighth of the ceiling keeps a frame rate";
}

// The scenes a good link meets (a quiet screen, a paused page, a viewer clock that steps, a
// lossy wide link) never cut it; a narrow link still moves the rate under it and back, also one
// just under the floor the viewer starts with, on a small screen or a large one.
TEST(Governor, ScenesOfALiveSession) {
  struct Scene {
    const char* what;
    std::function<void(Path&)> play;
    std::function<void(const Path&)> check;
    std::uint32_t ceiling = 20'000'000;
  };
  const auto nothing = [](const Path&) {};
  const Scene scenes[] = {
      {"a 2.3 Mbit/s link under a 20 Mbit/s ceiling", [](Path& p) { settles_under(p, 2.3e6); }, nothing},
      {"a 2.4 Mbit/s link under a 20 Mbit/s ceiling", [](Path& p) { settles_under(p, 2.4e6); }, nothing},
      {"a 9.2 Mbit/s link under an 80 Mbit/s ceiling", [](Path& p) { settles_under(p, 9.2e6); }, nothing, 80'000'000},
      {"a 9.6 Mbit/s link under an 80 Mbit/s ceiling", [](Path& p) { settles_under(p, 9.6e6); }, nothing, 80'000'000},
      {"a 2.5 Mbit/s link under a 20 Mbit/s ceiling", [](Path& p) { settles_under(p, 2.5e6); }, nothing},
      {"a 10 Mbit/s link under an 80 Mbit/s ceiling", [](Path& p) { settles_under(p, 10e6); }, nothing, 80'000'000},
      {"a 3 Mbit/s link under a 20 Mbit/s ceiling", [](Path& p) { settles_under(p, 3e6); }, nothing},
      {"a quiet screen with 2 of 10 packets lost, then motion",
       [](Path& p) {
         p.quiet = true;
         p.run(3s);
         p.extra_lost = 2;
         p.run(2s);
         p.quiet = false;
         p.run(10s);
       },
       [](const Path& p) {
         EXPECT_EQ(p.g.stats().cuts, 0u);
         EXPECT_EQ(p.g.floor(), 2'500'000u);
         EXPECT_EQ(p.g.target(), 20'000'000u);
       }},
      {"a viewer page hidden for 30 s while its reception reports count everything",
       [](Path& p) {
         p.run(5s);
         p.paused = true;
         p.run(30s);
         p.paused = false;
         p.run(5s);
       },
       [](const Path& p) {
         EXPECT_GT(p.g.stats().paused_reports, 0u);
         EXPECT_EQ(p.g.stats().late_feedback, 0u);
         EXPECT_EQ(p.least_target, 20'000'000u);
         EXPECT_EQ(p.g.floor(), 2'500'000u);
       }},
      {"the viewer's clock steps a second ahead, its estimate following with the next pong",
       [](Path& p) {
         p.run(5200ms);
         p.viewer_clock_us += 1'000'000;
         p.run(10s);
       },
       [](const Path& p) {
         EXPECT_EQ(p.g.stats().window_resets, 1u);
         EXPECT_GE(p.least_target, 16'000'000u) << "one cut at most, for the frames before the next pong";
         EXPECT_EQ(p.g.target(), 20'000'000u);
       }},
      {"the viewer's clock steps a second back",
       [](Path& p) {
         p.run(5200ms);
         p.viewer_clock_us -= 1'000'000;
         p.run(10s);
       },
       [](const Path& p) {
         EXPECT_EQ(p.g.stats().window_resets, 0u) << "its lower delays are the window's minimum at once";
         EXPECT_EQ(p.g.stats().cuts, 0u);
         EXPECT_EQ(p.g.target(), 20'000'000u);
       }},
      {"a wide link that loses 2 % of its packets",
       [](Path& p) {
         p.loss = 0.02;
         p.run(30s);
       },
       [](const Path& p) {
         EXPECT_EQ(p.g.stats().cuts, 0u);
         EXPECT_EQ(p.least_target, 20'000'000u);
       }},
      {"a narrow link, then a wide one that loses 2 %",
       [](Path& p) {
         p.capacity_bps = 1'000'000;
         p.run(20s);
         EXPECT_GE(p.g.target(), 250'000u);
         EXPECT_GT(p.g.rung_index(), 0u);
         const std::uint64_t frames = p.frames, answered = p.answered;
         const std::size_t from = p.targets.size();
         p.run(10s);
         EXPECT_GE((p.answered - answered) * 10, (p.frames - frames) * 9) << "most frames get through";
         std::vector<std::uint32_t> late(p.targets.begin() + std::ptrdiff_t(from), p.targets.end());
         std::sort(late.begin(), late.end());
         EXPECT_LT(late[late.size() / 2], 1'000'000u) << "the median target under the link";

         p.capacity_bps = Path::kWide;
         p.loss = 0.02;
         p.run(20s);
         EXPECT_LT(p.g.target(), 18'000'000u);
         EXPECT_EQ(p.g.rung_index(), 0u) << "the frame rate comes back with the rate, before the cap";
         p.run(25s);
       },
       [](const Path& p) {
         EXPECT_EQ(p.g.target(), 20'000'000u);
         EXPECT_EQ(p.g.floor(), 2'500'000u) << "the floor climbed back";
         EXPECT_EQ(p.g.rung_index(), 0u) << "and the frame rate";
       }},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.what);
    Path p(scene.ceiling);
    p.g.set_path_profile(PathProfile::Direct);
    scene.play(p);
    scene.check(p);
  }
}

}  // namespace
}  // namespace transport::governor
