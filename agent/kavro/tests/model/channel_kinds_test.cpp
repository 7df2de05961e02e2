#include "model/channel_kinds.h"

#include <gtest/gtest.h>

namespace kavro::signal::messages::channel {
namespace {

TEST(ChannelLabels, ExactMatchOnly) {
  for (Channel c : {Channel::KavroInput, Channel::KavroCursor, Channel::KavroControl, Channel::KavroFeedback,
                    Channel::KavroMeta})
    EXPECT_EQ(from_label(label(c)), c);
  for (const char* l : {"Kavro-input", "kavro-input ", "kavro-inputs", "kavro", ""})
    EXPECT_FALSE(from_label(l).has_value()) << l;
  EXPECT_EQ(to_string(Channel::KavroFeedback), "KavroFeedback");
}

TEST(DisplayRecords, RotationExchangesExtents) {
  using capture::Rotation;
  const capture::Rect portrait{-1080, 0, 0, 1920}, landscape{0, 0, 1920, 1080};
  EXPECT_EQ(DisplayInfo::from_rect(1, portrait, Rotation::Rotate90, false), (DisplayInfo{1, 1920, 1080, false}));
  EXPECT_EQ(DisplayInfo::from_rect(0, landscape, Rotation::Identity, true), (DisplayInfo{0, 1920, 1080, true}));
  EXPECT_EQ(DisplayInfo::from_rect(0, landscape, Rotation::Rotate180, true), (DisplayInfo{0, 1920, 1080, true}));
  EXPECT_EQ(DisplayInfo::from_rect(0, portrait, Rotation::Rotate270, true), (DisplayInfo{0, 1920, 1080, true}));
  // An inverted rectangle lists no extent.
  EXPECT_EQ(DisplayInfo::from_rect(2, capture::Rect{10, 10, 0, 20}, Rotation::Identity, false),
            (DisplayInfo{2, 0, 10, false}));
}

}  // namespace
}  // namespace kavro::signal::messages::channel
