#include "common/enum_text.h"

#include <gtest/gtest.h>

namespace {

enum class Colour { Red, Green, Blue };
constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};

TEST(EnumText, WordsBothWays) {
  EXPECT_EQ(common::enum_text(kColours, Colour::Blue), "blue");
  EXPECT_EQ(common::enum_text(kColours, static_cast<Colour>(7)), "red");
  EXPECT_EQ(common::enum_from_text<Colour>(kColours, "green"), Colour::Green);
  EXPECT_EQ(common::enum_from_text<Colour>(kColours, "Green"), std::nullopt);
  EXPECT_EQ(common::enum_from_text<Colour>(kColours, ""), std::nullopt);
}

}  // namespace
