#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"

namespace {

using platform::fake::display;
using platform::fake::ScopedFake;

TEST(DisplayOutputs, DisplayIdentifiersFromNames) {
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

TEST(DisplayOutputs, MirroredDisplaysFindTheFirstListed) {
  ScopedFake fake;
  fake->displays_ = {display(4, 0, 0, 1920, 1080), display(2, 0, 0, 1920, 1080), display(9, 1920, 0, 800, 600)};
  EXPECT_EQ(platform::macos::display_for_pixel_rect({0, 0, 1920, 1080}), 4u);
  EXPECT_EQ(platform::macos::display_for_pixel_rect({1920, 0, 2720, 600}), 9u);
  EXPECT_FALSE(platform::macos::display_for_pixel_rect({1, 0, 1920, 1080}));
  fake->list_refused = true;
  EXPECT_TRUE(platform::macos::display_ids().empty());
}

TEST(DisplayOutputs, OutputsWaitForAnAsleepDisplayAndReleaseAssertions) {
  {
    ScopedFake fake;
    common::log::ScopedCapture logs;
    auto d = display(5, 0, 0, 1280, 800);
    d.asleep = true;
    d.wakes_after = 1'200'000'000;
    fake->displays_ = {d};
    const int64_t t0 = fake->fake_clock.now().ns;
    auto outputs = platform::macos::enumerate_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "display-5");
    EXPECT_NEAR(double(fake->fake_clock.now().ns - t0), 1.2e9, 60e6);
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
    const int64_t t0 = fake->fake_clock.now().ns;
    EXPECT_TRUE(platform::macos::enumerate_outputs().empty());
    EXPECT_GE(fake->fake_clock.now().ns - t0, 5'000'000'000);
    EXPECT_LT(fake->fake_clock.now().ns - t0, 5'200'000'000);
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
