#include "session/model/channel_kinds.h"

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
  EXPECT_EQ(DisplayInfo::from_rect(1, 1080, 1920, 90, false), (DisplayInfo{1, 1920, 1080, false}));
  EXPECT_EQ(DisplayInfo::from_rect(0, 1920, 1080, 0, true), (DisplayInfo{0, 1920, 1080, true}));
  EXPECT_EQ(DisplayInfo::from_rect(0, 1080, 1920, 270, true), (DisplayInfo{0, 1920, 1080, true}));
}

}  // namespace
}  // namespace kavro::signal::messages::channel
