// GCC 12 at -O2 reports the vector inside a moved ToInput as maybe uninitialized when the
// variant holds another alternative (a false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/host/input_route.h"

#include <gtest/gtest.h>

#include <future>

namespace session::host {
namespace {

using namespace std::chrono_literals;
namespace ch = kavro::signal::messages::channel;

viewers::roster::Roster controllers(std::initializer_list<const char*> ids) {
  viewers::roster::Roster roster(true);
  for (const char* id : ids) {
    roster.join(id);
    bundle::Claims c;
    c.viewer = id;
    c.ctl = true;
    roster.verify(id, c);
  }
  return roster;
}

ch::Input key(const char* code, bool down) { return ch::Input{ch::K{code, down, 1, 1}}; }
ch::Input button(std::uint8_t b, bool down) { return ch::Input{ch::B{b, down, 1, 1}}; }

// What the input thread would inject, in order, until nothing is left to do now.
std::vector<input::InputEvent> injected(InputFeed& feed) {
  std::vector<input::InputEvent> out;
  while (auto item = feed.next(0ms))
    if (auto* e = std::get_if<to_input::Events>(&*item)) out.insert(out.end(), e->events.begin(), e->events.end());
  return out;
}

std::vector<input::InputEvent> keys(std::initializer_list<std::pair<std::uint16_t, bool>> k) {
  std::vector<input::InputEvent> out;
  for (auto [code, down] : k) out.push_back(input::Key{code, false, down});
  return out;
}
constexpr std::uint16_t kA = 0x1e, kB = 0x30, kC = 0x2e;

TEST(QueuedInput, ReleasesNeverWaitForAFullQueueAndNeverOvertakeTheirPress) {
  auto [tx, feed] = input_queue(2);
  QueuedInput route(tx);
  auto roster = controllers({"v", "w"});
  const Instant t0{1'000'000'000};
  route.accept(roster, "v", key("KeyA", true), t0);
  route.accept(roster, "w", key("KeyB", true), t0);
  route.accept(roster, "v", key("KeyC", true), t0);  // full: a press is dropped
  // Neither a release in a batch nor a viewer's leaving waits for the input thread.
  auto loop = std::async(std::launch::async, [&] {
    route.accept(roster, "v", key("KeyA", false), t0);
    route.release("w");
  });
  // A release that waited would wait for good: the test drains the queue only afterwards.
  const bool waited = loop.wait_for(30s) == std::future_status::timeout;
  if (waited) (void)injected(feed);  // let it go, to report rather than hang
  ASSERT_FALSE(waited) << "a release made the session loop wait for the input thread";
  // Everything queued before the releases goes first, the releases right after.
  EXPECT_EQ(injected(feed), keys({{kA, true}, {kB, true}, {kA, false}, {kB, false}}));

  // A release held beside the queue goes before whatever was queued after it: the key is
  // up between its two presses, and down at the end.
  route.accept(roster, "v", key("KeyA", true), t0);
  route.accept(roster, "v", key("KeyB", true), t0);
  route.accept(roster, "v", key("KeyA", false), t0);  // held: after list 4
  std::vector<input::InputEvent> order;
  for (int i = 0; i < 2; ++i) {
    auto item = feed.next(0ms);
    ASSERT_TRUE(item);
    const auto& e = std::get<to_input::Events>(*item).events;
    order.insert(order.end(), e.begin(), e.end());
  }
  route.accept(roster, "v", key("KeyA", true), t0);
  auto rest = injected(feed);
  order.insert(order.end(), rest.begin(), rest.end());
  EXPECT_EQ(order, keys({{kA, true}, {kB, true}, {kA, false}, {kA, true}}));

  // At the end of the session: releases still queued or held, and nothing else.
  route.accept(roster, "v", key("KeyC", true), t0);
  route.release_all();  // A, B and C up: queued
  route.accept(roster, "w", button(0, true), t0);  // full: dropped, but held as far as w knows
  route.release_all();  // its release waits beside the queue
  auto last = feed.rest();
  std::sort(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.index() < b.index(); });
  for (const auto& e : last) {
    const auto* k = std::get_if<input::Key>(&e);
    const auto* b = std::get_if<input::Button>(&e);
    EXPECT_TRUE((k && !k->down) || (b && !b->down));
  }
  EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const auto& e) { return std::holds_alternative<input::Button>(e); }), 1);
  for (auto code : {kA, kB, kC})
    EXPECT_NE(std::find(last.begin(), last.end(), input::InputEvent{input::Key{code, false, false}}), last.end()) << code;
  EXPECT_FALSE(feed.next(0ms));
}

}  // namespace
}  // namespace session::host
