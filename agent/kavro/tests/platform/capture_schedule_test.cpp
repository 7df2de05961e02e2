// The X11 capture stream's clock and the areas it grabs, with an injected time.
#include <gtest/gtest.h>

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
