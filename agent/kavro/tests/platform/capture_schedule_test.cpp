// The X11 capture stream's clock and the areas it grabs, with an injected time.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/linux/x11_capture.h"

namespace platform::x11 {
namespace {

// Slots stay on the phase of the first, however late a pass wakes: an overrun leaves the
// slots it covered out and the next frame comes on the grid, not one interval after the
// late pass.
TEST(FrameSchedule, LatePassesKeepThePhase) {
  constexpr int64_t kI = 16'666'666;
  struct Step {
    int64_t woke;  // offset from the slot that was due
    int64_t next;  // the next slot due, as a number of intervals from the start
  };
  const Step steps[] = {{0, 1}, {3'000'000, 2}, {kI - 1, 3}, {kI, 5}, {2 * kI + 5'000'000, 8}, {0, 9}};
  FrameSchedule s(1'000'000, kI);
  for (const auto& st : steps) {
    s.woke(s.due() + st.woke);
    EXPECT_EQ(s.due(), 1'000'000 + st.next * kI) << "woke " << st.woke << " ns late";
  }
}

// A client painting every `period` ns (plus up to `jitter` ns late, from `phase` on) and
// a capture that grabs `wake` ns after the moment the pacer allows: the grabs, and for
// each paint the time until a grab showed it (or that none did: a paint painted over).
struct Paced {
  std::vector<int64_t> grabs;
  std::vector<int64_t> shown_after;  // per paint shown, in order
  int painted_over = 0;
};

Paced pace(int64_t period, int64_t jitter, int64_t phase, int paints, int64_t wake = 50'000) {
  constexpr int64_t kI = 16'666'666;
  std::vector<int64_t> at;
  uint32_t seed = 1;
  for (int k = 0; k < paints; ++k) {
    seed = seed * 1103515245 + 12345;
    at.push_back(phase + k * period + (jitter ? int64_t(seed >> 8) % jitter : 0));
  }
  GrabPacer pacer(0, kI);
  Paced out;
  for (size_t next = 0; next < at.size();) {
    const int64_t seen = at[next];
    const int64_t grab = std::max(seen, pacer.next()) + wake;
    size_t last = next;
    while (last + 1 < at.size() && at[last + 1] <= grab) ++last;
    out.painted_over += int(last - next);
    out.shown_after.push_back(grab - at[last]);
    out.grabs.push_back(grab);
    pacer.grabbed(grab, seen);
    next = last + 1;
  }
  return out;
}

// Grabs come as soon as damage does when it is sparse; behind a client that paints at the
// capture's own rate they settle just after its paints whatever phase they began on; and
// behind one that paints faster they stay at the capture's rate. Grabs are never closer
// than an interval less the pull.
TEST(GrabPacer, FollowsPaintsAtTheCaptureRateWithoutExceedingIt) {
  constexpr int64_t kI = 16'666'666;
  const auto min_gap = [](const Paced& p) {
    int64_t gap = INT64_MAX;
    for (size_t i = 1; i < p.grabs.size(); ++i) gap = std::min(gap, p.grabs[i] - p.grabs[i - 1]);
    return gap;
  };
  // Sparse: each paint is grabbed on arrival.
  auto sparse = pace(100'000'000, 40'000'000, 3'000'000, 50);
  EXPECT_EQ(sparse.painted_over, 0);
  for (int64_t t : sparse.shown_after) EXPECT_EQ(t, 50'000);

  // The capture's rate, from phases all round the interval: after a second, every paint
  // is shown within 1.5 ms and none is painted over.
  for (int64_t phase = 0; phase < kI; phase += kI / 7) {
    auto same = pace(kI, 300'000, phase + 100'000'000, 600);
    for (size_t i = 60; i < same.shown_after.size(); ++i)
      ASSERT_LT(same.shown_after[i], 1'500'000) << "phase " << phase << " paint " << i;
    int over_late = 0;
    for (size_t i = 1; i < same.grabs.size(); ++i) over_late += same.grabs[i] - same.grabs[i - 1] > 2 * kI;
    EXPECT_EQ(over_late, 0);
    EXPECT_LE(same.painted_over, 2) << "phase " << phase;
    EXPECT_GE(min_gap(same), kI - GrabPacer::kPull);
  }

  // Faster (100 paints a second): about 60 grabs a second, never more.
  auto fast = pace(10'000'000, 0, 0, 1000);
  const double seconds = double(fast.grabs.back() - fast.grabs.front()) / 1e9;
  EXPECT_LE(double(fast.grabs.size() - 1) / seconds, 1e9 / kI * 1.01);
  EXPECT_GE(double(fast.grabs.size() - 1) / seconds, 1e9 / kI * 0.97);
  EXPECT_GE(min_gap(fast), kI - GrabPacer::kPull);
}

// A screen that keeps changing: a time code painted at 59.94 Hz and, over it, moving
// content drawn for 10 ms out of every 33; now and then a wake-up comes late, as on a busy
// machine. Over twenty seconds there is no more than one grab an interval (one more for
// settling at the start), so encoders paced at the same rate turn no frame away. A pull
// budget renewed whenever a paint came after the moment, or at every late wake-up, gained
// a grab every few dozen.
TEST(GrabPacer, ChangingScreenGetsNoMoreThanOneGrabAnInterval) {
  constexpr int64_t kI = 16'666'666, kPaint = 16'683'333;
  std::vector<int64_t> changes;
  for (int64_t t = 0; t < 21'000'000'000; t += kPaint) changes.push_back(t + 400'000);
  for (int64_t t = 0; t < 21'000'000'000; t += 33'333'333)
    for (int64_t d = 0; d < 10'000'000; d += 700'000) changes.push_back(t + 5'000'000 + d);
  std::sort(changes.begin(), changes.end());
  for (int64_t late : {0, 1'200'000, 6'000'000}) {
    for (int every : {7, 61}) {
      GrabPacer pacer(0, kI);
      std::vector<int64_t> grabs;
      size_t c = 0;
      int64_t last = -1;
      for (int k = 0; k < 1200; ++k) {
        while (changes[c] <= last) ++c;
        const int64_t seen = changes[c];  // the first change after the grab before
        const int64_t grab = std::max(seen, pacer.next()) + (k % every == every - 1 ? late : 50'000);
        grabs.push_back(grab);
        pacer.grabbed(grab, seen);
        last = grab;
      }
      const double intervals = double(grabs.back() - grabs.front()) / kI;
      EXPECT_LE(double(grabs.size() - 1), intervals + 2) << late << " ns late every " << every;
    }
  }
}

TEST(DamageAreas, WidenedCutAndMergedWhenMany) {
  // Widened to even edges and cut at the picture's border.
  auto a = damage_areas({{3, 3, 2, 2}, {100, 50, 30, 30}}, 120, 60);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (PixelRect{2, 2, 4, 4}));
  EXPECT_EQ(a[1], (PixelRect{100, 50, 20, 10}));
  // Nothing left of a rectangle outside the picture.
  EXPECT_TRUE(damage_areas({{200, 0, 4, 4}}, 120, 60).empty());
  // Many small areas become the one that spans them.
  std::vector<PixelRect> many;
  for (uint32_t i = 0; i <= kMaxDamageAreas; ++i) many.push_back({i * 10, i * 4, 2, 2});
  a = damage_areas(many, 200, 100);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (PixelRect{0, 0, kMaxDamageAreas * 10 + 2, kMaxDamageAreas * 4 + 2}));
  // So do areas that cover their span anyway (overlapping copies).
  a = damage_areas({{0, 0, 10, 10}, {0, 0, 10, 10}}, 100, 100);
  ASSERT_EQ(a.size(), 1u);
}

}  // namespace
}  // namespace platform::x11
