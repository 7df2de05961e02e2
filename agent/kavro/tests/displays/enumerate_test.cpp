#include <gtest/gtest.h>

#include "displays/enumerate.h"
#include "platform/fake/fake_backend.h"

namespace {

using platform::fake::display;
using platform::fake::ScopedFake;

TEST(Enumerate, PlacesRetinaAndPlainDisplaysInPixels) {
  ScopedFake fake;
  auto retina = display(1, 0, 0, 1512, 982, 2);
  retina.builtin = true;
  retina.main = true;
  fake->displays_ = {retina, display(7, 1512, 0, 1920, 1080, 1, 59.94)};
  auto list = displays::mac::entries();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].output.name, "display-1");
  EXPECT_EQ(list[0].id, "display-1");
  EXPECT_EQ(list[0].output.rect, (capture::Rect{0, 0, 3024, 1964}));
  EXPECT_EQ(list[0].dpi, 192u);
  EXPECT_EQ(list[0].label, "built-in display");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[1].output.rect, (capture::Rect{1512, 0, 3432, 1080}));
  EXPECT_EQ(list[1].dpi, 96u);
  EXPECT_EQ(list[1].label, "external display");
  EXPECT_EQ(list[1].refresh_hz, 60u);
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(displays::policy::virtual_canvas(list), (capture::Rect{0, 0, 3432, 1964}));
  EXPECT_EQ(displays::policy::virtual_canvas({list[1]}), list[1].output.rect);
  EXPECT_FALSE(displays::policy::virtual_canvas({}));
}

TEST(Enumerate, RefreshRateAndMissingModes) {
  struct Case {
    double hz;
    uint32_t want;
  };
  for (auto [hz, want] : {Case{0, 60}, Case{0.4, 60}, Case{0.6, 1}, Case{59.94, 60}, Case{119.88, 120}, Case{74.5, 75}}) {
    ScopedFake fake;
    fake->displays_ = {display(3, 0, 0, 800, 600, 1, hz)};
    EXPECT_EQ(displays::mac::entries().at(0).refresh_hz, want) << hz;
  }
  // Without a readable mode: sizes in points, dpi 96, refresh 60.
  ScopedFake fake;
  auto d = display(3, 10.4, 20.5, 800.6, 600, 2);
  d.mode.reset();
  fake->displays_ = {d};
  auto e = displays::mac::entries().at(0);
  EXPECT_EQ(e.output.rect, (capture::Rect{10, 21, 811, 621}));
  EXPECT_EQ(e.dpi, 96u);
  EXPECT_EQ(e.refresh_hz, 60u);
  EXPECT_FALSE(platform::macos::mode_sizes(3));
}

}  // namespace
