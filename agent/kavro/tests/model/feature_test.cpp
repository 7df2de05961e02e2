#include "model/feature.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using namespace std::chrono_literals;
using common::clock::Instant;

const Instant t0{5'000'000'000};

TEST(Outbox, BudgetTakesARecordOfExactlyItsSize) {
  Outbox out(t0);
  out.budget = 100;
  EXPECT_TRUE(out.send(Channel::KavroControl, std::string(100, 'a')));
  EXPECT_EQ(out.budget, 0u);
  EXPECT_FALSE(out.send(Channel::KavroControl, "b"));
  EXPECT_EQ(out.refused, 1u);
  ASSERT_EQ(out.outbound.size(), 1u);
  EXPECT_EQ(out.outbound[0].channel, Channel::KavroControl);
}

TEST(Outbox, EightRequestsAPass) {
  Outbox out(t0);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(out.request({FeatureRequest::SelectDisplay{i, {}}}));
  EXPECT_FALSE(out.request({FeatureRequest::Sas{}}));
  EXPECT_EQ(out.refused, 1u);
  out.requests.clear();  // the pass handled them
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(out.request({FeatureRequest::HostEvent{ipc::HostEventKind::ClipboardAudit, "x"}}));
}

TEST(Outbox, RefillRateCapsAndShortPasses) {
  Outbox out(t0);
  out.budget = 0;
  out.refill(t0 + 40ms);  // earns 41,943 bytes, held to the cap
  EXPECT_EQ(out.budget, Outbox::kBudgetCap);
  EXPECT_EQ(out.refilled, t0 + 40ms);

  out.budget = 0;
  out.refill(t0 + 40ms + 500ns);  // too short to earn a byte: the refill time stays
  EXPECT_EQ(out.budget, 0u);
  EXPECT_EQ(out.refilled, t0 + 40ms);
  out.refill(t0 + 40ms + 1ms);  // 1,048 bytes: the short passes added up
  EXPECT_EQ(out.budget, 1048u);

  out.limit(100);
  EXPECT_EQ(out.budget, 100u);
  out.limit(5000);
  EXPECT_EQ(out.budget, 100u);
}

}  // namespace
}  // namespace session
