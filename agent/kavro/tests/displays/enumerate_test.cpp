#include <gtest/gtest.h>

#include "common/log.h"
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

TEST(Enumerate, DisplayIdentifiersFromNames) {
  struct Case {
    const char* name;
    std::optional<uint32_t> id;
  };
  const Case cases[] = {{"display-7", 7},          {"display-+7", 7},         {"display-4294967295", 4294967295u},
                        {"display-", {}},          {"display-+", {}},         {"display--7", {}},
                        {"display-7x", {}},        {"display-4294967296", {}}, {"screen-7", {}},
                        {"display-99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(displays::mac::display_id(std::string(c.name)), c.id) << c.name;
}

TEST(Enumerate, MirroredDisplaysFindTheFirstListed) {
  ScopedFake fake;
  fake->displays_ = {display(4, 0, 0, 1920, 1080), display(2, 0, 0, 1920, 1080), display(9, 1920, 0, 800, 600)};
  EXPECT_EQ(platform::macos::display_for_pixel_rect({0, 0, 1920, 1080}), 4u);
  EXPECT_EQ(platform::macos::display_for_pixel_rect({1920, 0, 2720, 600}), 9u);
  EXPECT_FALSE(platform::macos::display_for_pixel_rect({1, 0, 1920, 1080}));
  fake->list_refused = true;
  EXPECT_TRUE(platform::macos::display_ids().empty());
}

TEST(Enumerate, OutputsWaitForAnAsleepDisplayAndReleaseAssertions) {
  {
    ScopedFake fake;
    common::log::ScopedCapture logs;
    auto d = display(5, 0, 0, 1280, 800);
    d.asleep = true;
    d.wakes_after = 1'200'000'000;
    fake->displays_ = {d};
    const int64_t t0 = fake->fake_clock.now();
    auto outputs = platform::macos::enumerate_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "display-5");
    EXPECT_NEAR(double(fake->fake_clock.now() - t0), 1.2e9, 60e6);
    EXPECT_EQ(logs.sink().count("kavro: the display was asleep and woke in 12"), 1u);
    EXPECT_TRUE(fake->held_assertions().empty());
  }
  {
    ScopedFake fake;
    common::log::ScopedCapture logs;
    auto d = display(5, 0, 0, 1280, 800);
    d.asleep = true;
    fake->displays_ = {d};
    fake->hold_fails = 0xe00002c2;
    const int64_t t0 = fake->fake_clock.now();
    EXPECT_TRUE(platform::macos::enumerate_outputs().empty());
    EXPECT_GE(fake->fake_clock.now() - t0, 5'000'000'000);
    EXPECT_LT(fake->fake_clock.now() - t0, 5'200'000'000);
    EXPECT_EQ(logs.sink().count("kavro: the display was asleep and did not wake within 5s"), 1u);
    EXPECT_EQ(logs.sink().count("kavro: could not hold the display awake (iokit 0xe00002c2)"), 1u);
    EXPECT_TRUE(fake->held_assertions().empty());
  }
  {
    // An awake display: no assertion is taken at all.
    ScopedFake fake;
    fake->displays_ = {display(5, 0, 0, 1280, 800)};
    EXPECT_EQ(platform::macos::enumerate_outputs().size(), 1u);
    EXPECT_EQ(fake->activity_declared(), 0);
  }
}

}  // namespace
