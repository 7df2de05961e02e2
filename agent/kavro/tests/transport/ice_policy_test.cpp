#include "transport/ice_policy.h"

#include <gtest/gtest.h>

namespace transport::ice_policy {
namespace {

using namespace std::chrono_literals;
const Instant t{100'000'000'000};

std::optional<IceAction> restart(RestartReason r) { return IceAction{Restart{r}}; }
const std::optional<IceAction> kNothing;
const std::optional<IceAction> kGiveUp = IceAction{GiveUp{}};

TEST(IcePolicy, LinkDownRestartsOnceThenGivesUpAtSixtySeconds) {
  IcePolicy p;
  EXPECT_EQ(p.observe(t, Observation::Down, false), kNothing);
  EXPECT_EQ(p.poll(t + 1900ms), kNothing);
  EXPECT_EQ(p.poll(t + 2s), restart(RestartReason::LinkDown));
  EXPECT_EQ(p.poll(t + 10s), kNothing);
  EXPECT_EQ(p.poll(t + 59999ms), kNothing);
  EXPECT_EQ(*p.down_for(t + 59999ms), 59999ms);
  EXPECT_EQ(p.poll(t + 60s), kGiveUp);
  EXPECT_FALSE(p.down_for(t + 61s));
}

TEST(IcePolicy, BackUpBeforeTwoSecondsNeedsNoRestart) {
  IcePolicy p;
  p.observe(t, Observation::Down, false);
  p.observe(t + 500ms, Observation::Down, false);  // down since stays at the first report
  EXPECT_EQ(*p.down_for(t + 1s), 1s);
  EXPECT_EQ(*p.down_for(t - 1s), 0s);
  p.observe(t + 1s, Observation::Up, false);
  EXPECT_FALSE(p.down_for(t + 1s));
  EXPECT_EQ(p.poll(t + 5s), kNothing);
}

TEST(IcePolicy, InterfaceChangesAreSpacedAndCoverTheOutage) {
  IcePolicy p;
  EXPECT_EQ(p.observe(t, Observation::InterfaceChanged, false), restart(RestartReason::InterfaceChanged));
  p.observe(t + 1s, Observation::Down, false);
  EXPECT_EQ(p.poll(t + 10s), kNothing);  // this outage already had its restart

  IcePolicy q;
  EXPECT_TRUE(q.observe(t, Observation::InterfaceChanged, false));
  EXPECT_EQ(q.observe(t + 4s, Observation::InterfaceChanged, false), kNothing);
  EXPECT_EQ(q.observe(t + 5s, Observation::InterfaceChanged, false), restart(RestartReason::InterfaceChanged));
  EXPECT_EQ(q.observe(t + 1s, Observation::InterfaceChanged, false), kNothing);  // behind the last restart
}

TEST(IcePolicy, LinkDownWaitsForTheRestartSpacing) {
  IcePolicy p;
  p.observe(t, Observation::InterfaceChanged, false);
  p.observe(t + 1s, Observation::Up, false);  // the restart worked
  p.observe(t + 2s, Observation::Down, false);
  EXPECT_EQ(p.poll(t + 4s), kNothing);  // 2 s down, but only 4 s since the last restart
  EXPECT_EQ(p.poll(t + 5s), restart(RestartReason::LinkDown));
}

TEST(IcePolicy, RelayPromotionOncePerViewer) {
  IcePolicy p;
  p.observe(t, Observation::Up, true);
  EXPECT_EQ(p.poll(t + 2999ms), kNothing);
  EXPECT_EQ(p.poll(t + 3s), restart(RestartReason::RelayPromotion));
  p.observe(t + 10s, Observation::Up, true);
  EXPECT_EQ(p.poll(t + 20s), kNothing);

  IcePolicy direct;
  direct.observe(t, Observation::Up, true);
  direct.observe(t + 1s, Observation::PathChanged, false);
  EXPECT_EQ(direct.poll(t + 3s), kNothing);

  IcePolicy spaced;
  spaced.observe(t, Observation::Up, true);
  EXPECT_TRUE(spaced.observe(t + 1s, Observation::InterfaceChanged, true));
  EXPECT_EQ(spaced.poll(t + 3s), kNothing);
  EXPECT_EQ(spaced.poll(t + 10s), kNothing);  // dropped for good
}

}  // namespace
}  // namespace transport::ice_policy
