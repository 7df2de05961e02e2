// Where a viewer's peer binds when its offer gives no route, on networks the test builds:
// a machine without a default route still binds one of its own addresses, not loopback.
#include <gtest/gtest.h>

#include "session/host/run.h"
#include "testing/netns/netns.h"

namespace {

namespace netns = vellmar::testing::netns;

TEST(PeerBind, TheMachinesOwnAddressWithoutADefaultRoute) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << why;
  netns::Lab lab;
  auto& host = lab.add("bind-host");
  auto& viewer = lab.add("bind-viewer");
  auto& router = lab.add("bind-router");
  lab.link(host, "198.51.100.2/24", viewer, "198.51.100.3/24");
  auto bind_text = [] { return session::host::default_bind_address().ip_text(); };
  // Only a connected network: the address on it.
  EXPECT_EQ(host.call(bind_text), "198.51.100.2");

  // With a default route: the address the route leaves from.
  lab.link(host, "203.0.113.2/24", router, "203.0.113.1/24");
  host.default_route("203.0.113.1");
  EXPECT_EQ(host.call(bind_text), "203.0.113.2");

  // Nothing but loopback.
  auto& alone = lab.add("bind-alone");
  EXPECT_EQ(alone.call(bind_text), "127.0.0.1");
}

}  // namespace
