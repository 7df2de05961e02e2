// GCC 12 at -O2 reports the vector inside a moved ToInput as maybe uninitialized when the
// variant holds another alternative (a false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/host/input_route.h"

#include <gtest/gtest.h>

#include <thread>

namespace session::host {
namespace {

using namespace std::chrono_literals;
namespace ch = kavro::signal::messages::channel;

TEST(QueuedInput, ReleasesWaitForRoomPressesDoNot) {
  auto [tx, rx] = common::queue::bounded<ToInput>(1);
  QueuedInput route(std::move(tx));
  viewers::roster::Roster roster(true);
  roster.join("v");
  bundle::Claims c;
  c.viewer = "v";
  c.ctl = true;
  roster.verify("v", c);
  const Instant t0{1'000'000'000};
  EXPECT_TRUE(route.accept(roster, "v", ch::Input{ch::K{"KeyA", true, 1, 1}}, t0).events);
  // The queue is full: a further press is dropped rather than stalling the loop.
  EXPECT_TRUE(route.accept(roster, "v", ch::Input{ch::K{"KeyB", true, 2, 1}}, t0).events);
  EXPECT_EQ(rx.size(), 1u);
  // A release waits until the input thread takes the queued list, then goes in whole.
  std::thread drain([r = rx]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)r.recv();
  });
  route.accept(roster, "v", ch::Input{ch::K{"KeyA", false, 3, 1}}, t0);
  drain.join();
  auto released = rx.try_recv();
  ASSERT_TRUE(released.ok());
  const auto& events = std::get<to_input::Events>(*released).events;
  EXPECT_TRUE(releases_something(events));
  // Leaving releases what is still held (KeyB), again with the waiting send.
  route.release("v");
  auto left = rx.try_recv();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(releases_something(std::get<to_input::Events>(*left).events));
}

}  // namespace
}  // namespace session::host
