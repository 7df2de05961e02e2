#include <gtest/gtest.h>

#include "viewers/input.h"
#include "viewers/lease.h"
#include "viewers/roster.h"

namespace viewers {
namespace {

using namespace std::chrono_literals;
using common::clock::Instant;
namespace ch = kavro::signal::messages::channel;

bundle::Claims claims(std::optional<std::string> viewer, std::optional<bool> ctl, std::optional<std::string> uid = {}) {
  bundle::Claims c;
  c.viewer = std::move(viewer);
  c.ctl = ctl;
  c.uid = std::move(uid);
  return c;
}

TEST(Roster, JoinVerifyAndPresence) {
  roster::Roster r(true);
  EXPECT_EQ(r.controllers(), 0u);
  EXPECT_FALSE(r.control_granted("b"));
  EXPECT_TRUE(r.join("b"));
  EXPECT_TRUE(r.join("a"));
  EXPECT_FALSE(r.verify("a", claims("b", true)));  // a token for another viewer changes nothing
  EXPECT_FALSE(r.verify("zz", claims("zz", true)));  // not in the roster
  EXPECT_TRUE(r.verify("b", claims("b", true, "Bea")));
  EXPECT_FALSE(r.join("b"));  // a second join keeps name and control
  EXPECT_TRUE(r.control_granted("b"));
  EXPECT_EQ(r.controllers(), 1u);
  EXPECT_EQ(r.presence(5).serialize(),
            R"({"t":"roster","viewers":[{"id":"a","name":"a","ctl":false},{"id":"b","name":"Bea","ctl":true}],"tsUs":5})");
  EXPECT_FALSE(r.verify("b", claims("b", false)));  // a later token takes control away, keeps the name
  EXPECT_EQ(r.presence(6).serialize().find("Bea") != std::string::npos, true);
  roster::Roster no_ctl(false);
  no_ctl.join("a");
  EXPECT_FALSE(no_ctl.verify("a", claims("a", true)));
}

TEST(LeaseLedger, RenewAndLapse) {
  const Instant start{1'000'000'000};
  lease::LeaseLedger zero(0, 1000, start);
  EXPECT_EQ(zero.renew("a", start), 1001);
  lease::LeaseLedger l(30, 1000, start);
  EXPECT_EQ(l.renew("b", start), 1030);
  EXPECT_EQ(l.renew("a", start + 500ms), 1030);
  EXPECT_TRUE(l.lapsed(start + 59s).empty());  // expiry + 29 s
  EXPECT_EQ(l.lapsed(start + 60s), (std::vector<std::string>{"a", "b"}));
  l.remove("a");
  EXPECT_EQ(l.lapsed(start + 60s), (std::vector<std::string>{"b"}));
}

TEST(SharedInput, ControlGatesAndReportsSparingly) {
  const Instant t0{1'000'000'000};
  roster::Roster r(true);
  r.join("c");
  r.join("w");
  r.verify("c", claims("c", true));
  input::SharedInput s;
  ch::Input move{ch::M{1.7, -0.2, 1, 42}};
  auto a = s.accept(r, "c", move, t0);
  EXPECT_FALSE(a.refusal);
  ASSERT_TRUE(a.presence);
  EXPECT_EQ(a.presence->serialize(), R"({"t":"vpos","viewer":"c","x":1,"y":0,"tsUs":42})");
  // The watcher: "input" once, then nothing until 30 more records and 30 s have passed.
  ch::Input key{ch::K{"KeyA", true, 1, 1}};
  EXPECT_EQ(s.accept(r, "w", key, t0).refusal, "input");
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(s.accept(r, "w", key, t0 + 1s).refusal);
  EXPECT_FALSE(s.accept(r, "w", key, t0 + 29s).refusal);  // 30 records, too soon
  EXPECT_EQ(s.accept(r, "w", key, t0 + 30s).refusal, "input_sustained");
  EXPECT_EQ(s.refused(), 32u);
  // A held key comes back as its release; a viewer that never typed releases nothing.
  EXPECT_FALSE(s.accept(r, "c", key, t0).events.empty());
  EXPECT_FALSE(s.release("c").empty());
  EXPECT_TRUE(s.release("c").empty());
  EXPECT_TRUE(s.release("w").empty());
  EXPECT_EQ(s.accept(r, "w", key, t0 + 31s).refusal, "input");  // its denial state went too
}

}  // namespace
}  // namespace viewers
