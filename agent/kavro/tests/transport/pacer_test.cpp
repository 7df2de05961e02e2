#include "transport/pacer.h"

#include <gtest/gtest.h>

namespace transport::pacer {
namespace {

using namespace std::chrono_literals;
const Instant t0{5'000'000'000};

TEST(Pacer, IntervalAt) {
  struct Case {
    std::uint32_t fps;
    std::int64_t ns;
  };
  for (const Case& c : {Case{60, 16'666'667}, Case{30, 33'333'333}, Case{15, 66'666'667}, Case{0, 1'000'000'000},
                        Case{1, 1'000'000'000}, Case{2, 500'000'000}}) {
    EXPECT_EQ(interval_at(c.fps).count(), c.ns) << c.fps;
  }
}

TEST(Pacer, BurstFromRateAndFrameRateWithFloor) {
  EXPECT_NEAR(SendPacer(20'000'000, 60, t0).burst(), 125'000.0025, 1e-6);
  EXPECT_DOUBLE_EQ(SendPacer(100'000, 60, t0).burst(), 1500.0);
  // A frame rate of 0 counts as 1: a whole second of refill, doubled.
  EXPECT_DOUBLE_EQ(SendPacer(800'000, 0, t0).burst(), 300'000.0);
}

TEST(Pacer, AdmitRefuseAndForce) {
  SendPacer p(20'000'000, 60, t0);
  EXPECT_TRUE(p.admit(t0, 125'000, false));
  const double left = p.tokens();
  EXPECT_FALSE(p.admit(t0, 1, false));
  EXPECT_DOUBLE_EQ(p.tokens(), left);  // a refusal takes nothing and the same instant refills nothing
  EXPECT_TRUE(p.admit(t0, 400'000, true));
  EXPECT_EQ(p.tokens(), 0.0);
  Counters want;
  want.frames_admitted = 2;
  want.bytes_admitted = 525'000;
  want.frames_refused = 1;
  want.bytes_refused = 1;
  want.frames_forced = 1;
  EXPECT_EQ(p.counters(), want);
  // 10 ms at 1.5 × 20 Mbit/s refill 37,500 bytes.
  EXPECT_FALSE(p.admit(t0 + 10ms, 37'501, false));
  EXPECT_TRUE(p.admit(t0 + 10ms, 37'500, false));
  // Time going backwards refills nothing.
  EXPECT_FALSE(p.admit(t0, 1, false));
}

TEST(Pacer, CeilingAndFrameRateCutButNeverRaiseTokens) {
  SendPacer p(20'000'000, 60, t0);
  p.set_ceiling(t0, 1'000'000);
  EXPECT_NEAR(p.tokens(), 6'250.0, 1e-3);  // new burst: 187,500 B/s × 33.3 ms
  p.set_ceiling(t0, 20'000'000);
  EXPECT_NEAR(p.tokens(), 6'250.0, 1e-3);  // raised ceiling adds nothing until time passes
  p.set_ceiling(t0 + 1ms, 20'000'000);
  EXPECT_NEAR(p.tokens(), 6'250.0 + 3'750.0, 1e-3);
  EXPECT_EQ(p.set_frame_rate(t0 + 1ms, 0).count(), 1'000'000'000);
  EXPECT_NEAR(p.tokens(), 10'000.0, 1e-3);
  SendPacer q(20'000'000, 15, t0);
  q.set_frame_rate(t0, 60);
  EXPECT_NEAR(q.tokens(), 125'000.0025, 1e-6);
}

TEST(Pacer, MeasuredRateOnlyChangesAtWholeSecondWindows) {
  SendPacer p(20'000'000, 60, t0);
  p.on_wire(t0 + 500ms, 100'000);
  p.on_wire(t0 + 999ms, 25'000);
  EXPECT_EQ(p.measured_rate(), 0u);
  p.on_wire(t0 + 1200ms, 25'000);
  EXPECT_EQ(p.measured_rate(), 1'000'000u);
  EXPECT_EQ(p.counters().bytes_on_wire, 150'000u);
  p.on_wire(t0 + 2100ms, 1'000);  // 0.9 s into the new window
  EXPECT_EQ(p.measured_rate(), 1'000'000u);
}

// A reception report names the highest packet the viewer got; the frame that carried it says when
// it went and how many picture bytes had gone by then, also across the 16-bit wrap and with the
// report's count of wraps in the high bits.
TEST(Pacer, AReceptionReportIsPlacedOnTheFrameThatCarriedItsHighestPacket) {
  SendPacer p(20'000'000, 60, t0);
  // Frames of 1,000 bytes in packets 65,530-65,534, 65,535-2 and 3-9, each sent 10 ms after the
  // last; the wire carries more besides.
  Instant at = t0;
  for (const std::uint16_t next : {std::uint16_t(65'535), std::uint16_t(3), std::uint16_t(10)}) {
    ASSERT_TRUE(p.admit(at, 1'000, false));
    p.on_wire(at, 1'300);
    p.on_video_sent(at, next);
    at += 10ms;
  }
  p.on_video_sent(at, 10);  // nothing went: no frame
  struct Case {
    std::uint32_t highest;
    std::optional<SentMark> mark;
  };
  const Case cases[] = {
      {65'534, std::nullopt},  // the oldest frame kept: where it began is not known
      {65'535, SentMark{t0 + 10ms, 2'000}},
      {0x1'0000 + 2, SentMark{t0 + 10ms, 2'000}},
      {0x1'0000 + 3, SentMark{t0 + 20ms, 3'000}},
      {0x1'0000 + 9, SentMark{t0 + 20ms, 3'000}},
      {0x1'0000 + 10, std::nullopt},  // not sent yet
      {0x5'0000 + 4, SentMark{t0 + 20ms, 3'000}},
  };
  for (const Case& c : cases) {
    p.on_reception(c.highest, 7);
    EXPECT_EQ(p.counters().highest_sent, c.mark) << c.highest;
    EXPECT_EQ(p.counters().highest_received, c.highest);
  }
  EXPECT_EQ(p.counters().reception_reports, std::size(cases));
}

TEST(Pacer, ResendsTakeAQuarterOfTheRateFromTheFramesBudget) {
  SendPacer p(8'000'000, 30, t0);  // 1 MB/s: resends 250 kB/s in bursts of 50 kB
  EXPECT_DOUBLE_EQ(p.resend_burst(), 50'000.0);
  const double frames = p.tokens();
  ASSERT_TRUE(p.admit_resend(t0, 1200));
  EXPECT_DOUBLE_EQ(p.tokens(), frames - 1200);
  std::uint64_t sent = 1200;
  for (Instant t = t0; t <= t0 + 1s; t += 1ms)
    while (p.admit_resend(t, 1200)) sent += 1200;
  EXPECT_NEAR(double(sent), 300'000.0, 1200.0);
  EXPECT_EQ(p.counters().bytes_resent, sent);
  EXPECT_EQ(p.counters().resends_admitted, sent / 1200);
  EXPECT_GT(p.counters().resends_refused, 0u);
  EXPECT_DOUBLE_EQ(SendPacer(100'000, 30, t0).resend_burst(), 1500.0);
}

}  // namespace
}  // namespace transport::pacer
