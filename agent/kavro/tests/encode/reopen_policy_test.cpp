// When an encoder that reopens for every new rate (x265) takes a rate change.

#include <gtest/gtest.h>

#include "encode/compression/tuning.h"

namespace {

using encode::compression::ReopenPolicy;

constexpr int64_t kSecond = 1'000'000'000;

TEST(ReopenPolicy, OnlyChangesThatMatterAndRisesAtMostEveryThreeSeconds) {
  struct Case {
    const char* name;
    int64_t running;
    int64_t first_frame_at;
    int64_t now;
    int64_t wanted;
    bool due;
  };
  const Case cases[] = {
      {"unchanged", 4'000'000, 0, 10 * kSecond, 4'000'000, false},
      {"a 10 % rise is not worth a key frame", 4'000'000, 0, 10 * kSecond, 4'400'000, false},
      {"a 10 % drop neither", 4'000'000, 0, 10 * kSecond, 3'600'000, false},
      {"a 15 % rise after 3 s", 4'000'000, 0, 3 * kSecond, 4'600'000, true},
      {"a 15 % rise before 3 s waits", 4'000'000, 0, 3 * kSecond - 1, 4'600'000, false},
      {"a doubling waits as well", 4'000'000, kSecond, 2 * kSecond, 8'000'000, false},
      {"a 20 % cut applies at once", 4'000'000, 0, 1, 3'200'000, true},
      {"from the backend's default rate", 0, 0, 0, 1'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReopenPolicy p;
    p.opened(c.running);
    p.frame(c.first_frame_at);
    p.frame(c.now);
    EXPECT_EQ(p.due(c.wanted), c.due);
  }
}

TEST(ReopenPolicy, TheSpacingStartsAgainAtEveryReopen) {
  ReopenPolicy p;
  p.opened(1'000'000);
  p.frame(0);
  p.frame(4 * kSecond);
  ASSERT_TRUE(p.due(2'000'000));
  p.opened(2'000'000);
  p.frame(5 * kSecond);  // the first frame at the new rate
  p.frame(7 * kSecond);
  EXPECT_FALSE(p.due(3'000'000));
  p.frame(8 * kSecond);
  EXPECT_TRUE(p.due(3'000'000));
}

}  // namespace
