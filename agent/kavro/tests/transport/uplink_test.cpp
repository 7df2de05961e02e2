#include "transport/uplink.h"

#include <gtest/gtest.h>

#include "transport/governor.h"

namespace transport::governor {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint32_t> shares(const std::vector<UplinkShare>& s) {
  std::vector<std::uint32_t> out;
  for (const auto& x : s) out.push_back(x.share);
  return out;
}

TEST(UplinkBudget, SplitTable) {
  struct Case {
    const char* name;
    std::uint32_t total, floor;
    std::vector<UplinkClaim> claims;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases{
      {"no claims", 100'000'000, 500'000, {}, {}},
      {"one viewer", 100'000'000, 500'000, {{"a", 20'000'000, false}}, {20'000'000}},
      {"controller before watcher", 100'000'000, 500'000,
       {{"w", 100'000'000, false}, {"c", 100'000'000, true}}, {500'000, 99'500'000}},
      {"three watchers fit exactly", 100'000'000, 500'000,
       {{"a", 60'000'000, false}, {"b", 30'000'000, false}, {"c", 10'000'000, false}},
       {60'000'000, 30'000'000, 10'000'000}},
      {"proportional, leftover unassigned", 5 + 2 * 10, 10, {{"a", 13, false}, {"b", 13, false}}, {12, 12}},
      {"demand below the floor gets the floor", 100'000'000, 500'000, {{"a", 100, false}}, {500'000}},
  };
  for (const auto& c : cases) {
    const auto out = UplinkBudget(c.total, c.floor).allocate(c.claims);
    EXPECT_EQ(shares(out), c.want) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].viewer, c.claims[i].viewer) << c.name;
  }
}

TEST(UplinkBudget, StarvesEveryClaimAfterTheFloorRunsOut) {
  std::vector<UplinkClaim> claims;
  for (int i = 0; i < 201; ++i) claims.push_back({"v" + std::to_string(i), 1'000'000, i == 200});
  const auto out = UplinkBudget(100'000'000, 500'000).allocate(claims);
  // The controller (last in claim order) comes first by role, so the last watcher starves.
  EXPECT_FALSE(out[200].starved);
  EXPECT_EQ(out[200].share, 500'000u);
  EXPECT_TRUE(out[199].starved);
  EXPECT_EQ(out[199].share, 0u);
  EXPECT_FALSE(out[198].starved);
}

// The demand is the governor's path cap, not its current share: when the controller
// leaves, the watcher's share grows back instead of staying where the last split put it.
TEST(UplinkBudget, ShareGrowsBackWhenTheControllerLeaves) {
  const GovernorConfig cfg{50ms, 30s, 2s, {100'000'000, 60, session::quality::ResolutionClass::Native}, 12'500'000};
  Governor watcher(cfg);
  Governor controller(cfg);
  watcher.set_path_profile(PathProfile::Direct);
  controller.set_path_profile(PathProfile::Direct);
  const UplinkBudget budget(100'000'000, 500'000);

  auto split = budget.allocate({{"w", watcher.path_cap(), false}, {"c", controller.path_cap(), true}});
  watcher.set_uplink_share(split[0].share);
  EXPECT_EQ(watcher.cap(), 500'000u);
  EXPECT_EQ(watcher.target(), 500'000u);

  split = budget.allocate({{"w", watcher.path_cap(), false}});
  watcher.set_uplink_share(split[0].share);
  EXPECT_EQ(split[0].share, 100'000'000u);
  EXPECT_EQ(watcher.cap(), 100'000'000u);
}

}  // namespace
}  // namespace transport::governor
