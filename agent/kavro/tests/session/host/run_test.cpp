// Start-up pieces of a session: which STUN and relay servers the bundle names and how they
// are looked up, the wait for the capture thread, and the watch on the parent process.
#include "session/host/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "bundle/fixture.h"
#include "common/log.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"

namespace session::host {
namespace {

using namespace std::chrono_literals;

bundle::IceServer server(std::vector<std::string> urls, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> credential = std::nullopt) {
  bundle::IceServer s;
  s.urls = std::move(urls);
  s.username = std::move(user);
  if (credential) s.credential = bundle::Secret(*credential);
  return s;
}

TEST(StartUp, ServersTheBundleNames) {
  bundle::Bundle b;
  EXPECT_FALSE(stun_server_in(b));
  EXPECT_FALSE(turn_server_in(b));

  // The first URL that reads as a STUN server wins, whichever server entry holds it; a relay
  // entry without a credential is passed over for a later complete one.
  b.ice_servers.push_back(server({"turn:relay-a.test:3478", "stuns:secure.test"}, "u"));
  b.ice_servers.push_back(server({"https://x.test", "STUN:stun-b.test:3479", "stun:stun-c.test"}));
  b.ice_servers.push_back(server({"stun:skip.test", "turn:relay-d.test?transport=tcp", "turn:relay-e.test:3480"},
                                 "user-e", "secret-e"));
  auto stun = stun_server_in(b);
  ASSERT_TRUE(stun);
  EXPECT_EQ(stun->host, "stun-b.test");
  EXPECT_EQ(stun->port, 3479);
  auto relay = turn_server_in(b);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->host, "relay-e.test");
  EXPECT_EQ(relay->port, 3480);
  EXPECT_EQ(relay->username, "user-e");
  EXPECT_EQ(relay->credential.view(), "secret-e");
}

TEST(StartUp, ServerLookUpsTakeTheFirstIpv4Address) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  auto a = resolve_server("stun", "127.0.0.1", 3478, "server-reflexive");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "127.0.0.1:3478");
  EXPECT_EQ(logs.sink().count("kavro: stun server 127.0.0.1:3478 is 127.0.0.1:3478"), 1u);

  // Only an IPv6 answer: nothing for an IPv4 peer.
  EXPECT_FALSE(resolve_server("turn", "::1", 3478, "relay"));
  EXPECT_EQ(logs.sink().count("kavro: turn server ::1 has no ipv4 address; no relay candidates"), 1u);
}

TEST(StartUp, TheCaptureWait) {
  {
    // A capture thread that opens gives the captured size.
    auto [tx, rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
    ASSERT_TRUE(tx.try_send(FromWorker{from_worker::Opened{1280, 800}}));
    auto r = await_capture(rx, 5s);
    ASSERT_TRUE(std::holds_alternative<CaptureOpened>(r));
    EXPECT_EQ(std::get<CaptureOpened>(r).width, 1280u);
    EXPECT_EQ(std::get<CaptureOpened>(r).height, 800u);
  }
  {
    // Its own failure before the wait ends is the run's outcome, without the wait's line.
    common::log::ScopedCapture logs(common::log::Level::Info);
    auto [tx, rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
    std::thread late([tx = tx]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.try_send(FromWorker{from_worker::Stopped{Outcome::CaptureUnavailable}});
    });
    auto r = await_capture(rx, 30s);
    late.join();
    ASSERT_TRUE(std::holds_alternative<CaptureFailed>(r));
    EXPECT_EQ(std::get<CaptureFailed>(r).outcome, Outcome::CaptureUnavailable);
    EXPECT_FALSE(std::get<CaptureFailed>(r).silent);
    EXPECT_EQ(logs.sink().count("within 15s"), 0u);
  }
  {
    // Silence for the whole wait (shortened here), or a thread gone without a word.
    common::log::ScopedCapture logs(common::log::Level::Info);
    auto [tx, rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
    auto r = await_capture(rx, 30ms);
    ASSERT_TRUE(std::holds_alternative<CaptureFailed>(r));
    EXPECT_EQ(std::get<CaptureFailed>(r).outcome, Outcome::CaptureUnavailable);
    EXPECT_TRUE(std::get<CaptureFailed>(r).silent);
    tx.reset();
    r = await_capture(rx, 30s);
    EXPECT_TRUE(std::get<CaptureFailed>(r).silent);
    EXPECT_EQ(logs.sink().count("kavro: capture did not open within 15s"), 2u);
  }
  EXPECT_EQ(kCaptureOpenWait, 15s);
}

TEST(StartUp, ParentWatchFiresOnceWithinASecondOfTheChange) {
  const Instant began{1'000'000'000};
  ParentWatch watch(pid_t{100}, began);
  // Checked once a whole second has passed since the last check.
  EXPECT_FALSE(watch.gone(began + 500ms, 1));
  EXPECT_FALSE(watch.gone(began + 1s, 100));
  // The parent changes at 1.2 s: the check at 1.9 s is too early, the one at 2 s sees it.
  EXPECT_FALSE(watch.gone(began + 1900ms, 1));
  EXPECT_TRUE(watch.gone(began + 2s, 1));
  // Over for good, whatever follows.
  for (int s = 3; s < 10; ++s) EXPECT_FALSE(watch.gone(began + std::chrono::seconds(s), 1 + s));

  // Without a captured parent there is nothing to watch.
  ParentWatch none(std::nullopt, began);
  for (int s = 1; s < 5; ++s) EXPECT_FALSE(none.gone(began + std::chrono::seconds(s), 1));
}

// Start-up captures the main display: the one the system marks, else the one at the
// desktop's origin, else the first listed.
TEST(StartUp, CapturesTheMainDisplay) {
  platform::fake::ScopedFake fake;
  fake->displays_ = {platform::fake::display(1, -1920, 0, 1920, 1080), platform::fake::display(2, 0, 0, 1280, 800),
                     platform::fake::display(3, 1280, 0, 1280, 800)};
  auto name = [] { return main_output(platform::macos::enumerate_outputs()).name; };
  EXPECT_EQ(name(), "display-2");
  fake->displays_[2].main = true;
  EXPECT_EQ(name(), "display-3");
  fake->displays_ = {platform::fake::display(7, 100, 0, 800, 600), platform::fake::display(8, 900, 0, 800, 600)};
  EXPECT_EQ(name(), "display-7");
}

TEST(StartUp, FeaturesStartWithTheSessionsHandle) {
  auto b = bundle::Bundle::parse(fixture::bundle_text(), bundle::kAgentVersion, bundle::kProtocolVersion);
  ASSERT_TRUE(b);
  const SessionHandle h = session_handle(*b, 2560, 1440);
  EXPECT_EQ(h.sid, "sess-1");
  EXPECT_EQ(h.width, 2560u);
  EXPECT_EQ(h.height, 1440u);
  EXPECT_TRUE(h.ctl);
  EXPECT_EQ(h.indicator, "banner");
}

// The input thread's warnings come once each, from the injector, with the rectangle
// written out.
TEST(InputThread, WarnsOnceAboutAnUnknownRectAndDroppedEvents) {
  platform::fake::ScopedFake fake;
  fake->displays_ = {platform::fake::display(1, 0, 0, 1280, 800)};
  fake->post_event = false;  // no right to post: events are counted and dropped
  common::log::ScopedCapture logs(common::log::Level::Info);
  auto [to_loop, from_worker] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
  auto [sender, rx] = input_queue(kToInputCapacity);
  auto& tx = sender.queue;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(tx.try_send(ToInput{to_input::Display{capture::Rect{5000, 0, 5100, 100}}}));
  ASSERT_TRUE(tx.try_send(ToInput{to_input::Events{{input::Move{0.5f, 0.5f}}}}));
  ASSERT_TRUE(tx.try_send(ToInput{to_input::Stop{}}));
  input_thread(platform::macos::enumerate_outputs().front(), to_loop, std::move(rx), stop);
  EXPECT_EQ(logs.sink().count("kavro: no attached display has the pixel rect Rect { left: 5000, top: 0, right: 5100, "
                              "bottom: 100 }, so pointer moves are dropped"),
            1u);
  EXPECT_EQ(logs.sink().count("{:?}"), 0u);
  EXPECT_EQ(logs.sink().count("kavro: dropped 1 input events: accessibility is not granted to the vellmar app"), 1u);
}

}  // namespace
}  // namespace session::host
