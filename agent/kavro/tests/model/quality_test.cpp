#include "model/quality.h"

#include <gtest/gtest.h>

namespace session::quality {
namespace {

TEST(QualityLadder, RungsFromCeiling) {
  using R = QualityRung;
  using C = ResolutionClass;
  EXPECT_EQ((Ceiling{1, 60, C::Native}.rungs()),
            (std::vector<R>{{60, C::Native}, {30, C::Native}, {15, C::Native}, {15, C::P1440}, {15, C::P1080}, {15, C::P720}}));
  EXPECT_EQ((Ceiling{1, 45, C::P1080}.rungs()),
            (std::vector<R>{{45, C::P1080}, {30, C::P1080}, {15, C::P1080}, {15, C::P720}}));
  EXPECT_EQ((Ceiling{1, 15, C::P720}.rungs()), (std::vector<R>{{15, C::P720}}));
  // Given the picture's height, a class that would not make it smaller is passed over.
  struct Case {
    Ceiling ceiling;
    std::uint32_t height;
    std::vector<R> rungs;
  };
  const Case cases[] = {
      {{1, 60, C::Native}, 720, {{60, C::Native}, {30, C::Native}, {15, C::Native}}},
      {{1, 60, C::Native}, 1080, {{60, C::Native}, {30, C::Native}, {15, C::Native}, {15, C::P720}}},
      {{1, 60, C::Native}, 1200, {{60, C::Native}, {30, C::Native}, {15, C::Native}, {15, C::P1080}, {15, C::P720}}},
      {{1, 30, C::Native}, 1440, {{30, C::Native}, {15, C::Native}, {15, C::P1080}, {15, C::P720}}},
      {{1, 60, C::Native}, 1600, {{60, C::Native}, {30, C::Native}, {15, C::Native}, {15, C::P1440}, {15, C::P1080}, {15, C::P720}}},
      {{1, 60, C::P1080}, 900, {{60, C::P1080}, {30, C::P1080}, {15, C::P1080}, {15, C::P720}}},
      {{1, 60, C::P1440}, 720, {{60, C::P1440}, {30, C::P1440}, {15, C::P1440}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ceiling.rungs(c.height), c.rungs) << c.height;
}

}  // namespace
}  // namespace session::quality
