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
}

}  // namespace
}  // namespace session::quality
