// Quality ceilings, codec choice, tier plans and encode sizes, and the pacing types.
#include "session/host/tiers.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using namespace std::chrono_literals;
using encode::Codec;
using quality::Ceiling;
using quality::ResolutionClass;

TEST(Quality, CeilingFromTheViewersChoice) {
  struct Case {
    const char* preset;
    std::uint32_t kbps, fps, auto_rate;
    Ceiling want;
    const char* label;
  };
  const Case cases[] = {
      {"native", 0, 0, 80'000'000, {80'000'000, 60, ResolutionClass::Native}, "80mbps/native/60fps"},
      {"native", 0, 0, 20'000'000, {20'000'000, 60, ResolutionClass::Native}, "auto"},
      {"720p", 3000, 5, 20'000'000, {5'000'000, 15, ResolutionClass::P720}, "5mbps/720p/15fps"},
      {"1080P", 250'000, 90, 20'000'000, {100'000'000, 60, ResolutionClass::Native}, "100mbps/native/60fps"},
      {"1080p", 4'294'968, 30, 20'000'000, {100'000'000, 30, ResolutionClass::P1080}, "100mbps/1080p/30fps"},
      {"1080p", 8000, 30, 20'000'000, {8'000'000, 30, ResolutionClass::P1080}, "8mbps/1080p/30fps"},
  };
  for (const auto& c : cases) {
    auto got = quality::ceiling_from_quality(c.preset, c.kbps, c.fps, c.auto_rate);
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(quality::ceiling_label(got), c.label);
  }
}

TEST(Tiers, CodecFromTheOffer) {
  const std::vector<Codec> both = {Codec::H265, Codec::H264};
  EXPECT_EQ(pick_codec("a=rtpmap:96 H264/90000", both), Codec::H264);
  EXPECT_EQ(pick_codec("a=rtpmap:96 H264/90000\r\na=rtpmap:98 H265/90000", both), Codec::H265);
  EXPECT_EQ(pick_codec("a=rtpmap:98 H265/90000", {Codec::H264}), std::nullopt);
  EXPECT_EQ(pick_codec("a=rtpmap:96 VP8/90000", both), std::nullopt);
}

TEST(Tiers, PlansWithinTheBudget) {
  auto v = [](std::string id, Codec c, std::uint32_t rate) { return tiers::TierViewer{std::move(id), false, c, rate, 60, ResolutionClass::Native}; };
  const std::vector<tiers::TierViewer> three = {v("a", Codec::H265, 20'000'000), v("b", Codec::H265, 20'000'000),
                                                v("c", Codec::H264, 20'000'000)};
  auto two = tiers::plan(three, 2);
  ASSERT_EQ(two.tiers.size(), 2u);
  EXPECT_EQ(two.tiers[0], (tiers::Tier{{"a", "b"}, Codec::H265}));
  EXPECT_EQ(two.tiers[1], (tiers::Tier{{"c"}, Codec::H264}));
  auto one = tiers::plan(three, 1);
  ASSERT_EQ(one.tiers.size(), 1u);
  EXPECT_EQ(one.tiers[0].codec, Codec::H264);
  EXPECT_EQ(one.tiers[0].viewers.size(), 3u);
  EXPECT_TRUE(tiers::plan({}, 2).tiers.empty());
  // Higher bands first, ids within a band.
  auto banded = tiers::plan({v("a", Codec::H264, 12'000'000), v("z", Codec::H264, 40'000'000)}, 2);
  EXPECT_EQ(banded.tiers[0].viewers, (std::vector<std::string>{"z", "a"}));
  auto same = tiers::plan({v("b", Codec::H264, 25'000'000), v("a", Codec::H264, 22'000'000)}, 2);
  EXPECT_EQ(same.tiers[0].viewers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(same.tier_of("b")->codec, Codec::H264);
  EXPECT_EQ(same.tier_of("x"), nullptr);
  EXPECT_EQ((tiers::BudgetRefusal{2, 2}.text()), "encoder budget exhausted: 2 of 2 encode sessions in use");
}

TEST(Tiers, EncodeSizes) {
  struct Case {
    std::uint32_t w, h;
    ResolutionClass cls;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {2560, 1600, ResolutionClass::P1080, 1728, 1080},
      {1366, 768, ResolutionClass::P720, 1280, 720},
      {1367, 769, ResolutionClass::Native, 1366, 768},
      {8000, 2000, ResolutionClass::Native, 4096, 1024},
  };
  const std::vector<encode::CodecCaps> caps = {{Codec::H264, 4096, 2304}};
  for (const auto& c : cases) {
    auto e = tier_encodes({tiers::Tier{{"a"}, Codec::H264}}, {ViewerRate{"a", 30, c.cls, 9'000'000}}, caps, c.w, c.h);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], (TierEncode{c.want_w, c.want_h, 9'000'000, 30, Codec::H264})) << c.w << "x" << c.h;
  }
  // The lowest bitrate, frame rate and class of the tier's viewers; nothing without caps or size.
  auto e = tier_encodes({tiers::Tier{{"a", "b"}, Codec::H264}},
                        {ViewerRate{"a", 60, ResolutionClass::P1080, 9'000'000}, ViewerRate{"b", 30, ResolutionClass::Native, 12'000'000}},
                        caps, 1920, 1080);
  EXPECT_EQ(e.at(0), (TierEncode{1920, 1080, 9'000'000, 30, Codec::H264}));
  EXPECT_TRUE(tier_encodes({tiers::Tier{{"a"}, Codec::H265}}, {ViewerRate{"a", 30, ResolutionClass::Native, 1}}, caps, 1920, 1080).empty());
  EXPECT_TRUE(tier_encodes({tiers::Tier{{"a"}, Codec::H264}}, {ViewerRate{"a", 30, ResolutionClass::Native, 1}}, caps, 0, 1080).empty());
}

// The capture thread takes frames from a 60 Hz source, sometimes late (a busy encoder slot
// holds it up): every fourth of a second one pass comes 20 ms late and the frame queued
// behind it follows at once. A tier at the source's rate must send every frame, and one at
// half of it every other one; a late pass must not move the gate's phase.
TEST(Pacing, LatePassesKeepThePhase) {
  struct Case {
    std::uint32_t tier_fps;
    std::int64_t late_every;  // one late pass in this many frames (0: never late)
    std::int64_t late_us;
    int want_min, want_max;  // of 600 frames
  };
  const Case cases[] = {{60, 0, 0, 600, 600},       {60, 15, 20'000, 600, 600}, {60, 15, 9'000, 600, 600},
                        {60, 7, 30'000, 600, 600},  {30, 0, 0, 300, 300},       {30, 15, 20'000, 299, 301}};
  for (const auto& c : cases) {
    RateGate gate;
    const Duration interval = std::chrono::microseconds(1'000'000 / c.tier_fps);
    Instant picked{0};
    int admitted = 0;
    for (std::int64_t k = 0; k < 600; ++k) {
      const Instant captured{1'000'000'000 + k * 1'000'000'000 / 60};
      const bool late = c.late_every && k % c.late_every == c.late_every - 1;
      picked = std::max(picked, captured + std::chrono::microseconds(late ? c.late_us : 100));
      admitted += gate.admit(picked, interval);
    }
    EXPECT_GE(admitted, c.want_min) << c.tier_fps << " fps, " << c.late_us << " us late every " << c.late_every;
    EXPECT_LE(admitted, c.want_max) << c.tier_fps << " fps, " << c.late_us << " us late every " << c.late_every;
  }
}

TEST(Pacing, GatesAndKeyFrameSpacing) {
  const Instant t0{1'000'000'000};
  RateGate gate;
  const Duration interval = 33'333us;
  EXPECT_TRUE(gate.admit(t0, interval));
  EXPECT_FALSE(gate.admit(t0 + interval - 2500us, interval));
  EXPECT_TRUE(gate.admit(t0 + interval - 1500us, interval));
  EXPECT_TRUE(gate.admit(t0 + 2s, interval));  // after a pause: two in a row, no burst
  EXPECT_TRUE(gate.admit(t0 + 2s, interval));
  EXPECT_FALSE(gate.admit(t0 + 2s, interval));

  IdrPolicy idr;
  EXPECT_TRUE(idr.request(t0));
  EXPECT_FALSE(idr.request(t0 + 300ms));  // pending
  idr.pending = false;
  EXPECT_TRUE(idr.request(t0 + 600ms));
  EXPECT_EQ(idr.spacing, 500ms);
  idr.pending = false;
  EXPECT_FALSE(idr.request(t0 + 900ms));
  EXPECT_TRUE(idr.request(t0 + 7s));
  EXPECT_EQ(idr.spacing, 250ms);
  EXPECT_EQ(idr.count, 3u);

  // Spaced by the last key frame's time on the link: four of it, at most 3 s.
  struct Case {
    Duration airtime;
    Duration refused, granted;  // after the first grant
  };
  for (const Case& c : {Case{0ms, 200ms, 250ms}, Case{10ms, 200ms, 250ms}, Case{400ms, 1599ms, 1600ms},
                        Case{2s, 2999ms, 3s}}) {
    SCOPED_TRACE(c.airtime.count());
    tiers::TierKeyframes keys;
    EXPECT_TRUE(keys.request(encode::Codec::H264, t0));
    keys.delivered(encode::Codec::H264, c.airtime);
    EXPECT_FALSE(keys.request(encode::Codec::H264, t0 + c.refused));
    EXPECT_TRUE(keys.request(encode::Codec::H264, t0 + c.granted));
    EXPECT_EQ(keys.count(), 2u);
  }

  Denials d;
  EXPECT_TRUE(d.note("v"));
  EXPECT_FALSE(d.note("v"));
  EXPECT_EQ(d.count, 2u);

  FeedbackWatch w{t0, false};
  EXPECT_FALSE(w.fb(t0 + 1s));
  w.stalled = true;
  EXPECT_EQ(w.fb(t0 + 13s), Duration(12s));
  EXPECT_FALSE(w.stalled);
}

}  // namespace
}  // namespace session
