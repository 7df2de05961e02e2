// Channel life cycle against aiortc (in a network namespace): records for a channel the
// viewer closed are dropped, records for one it never opened wait, the rest flow.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "peer_harness.h"
#include "testing/netns/netns.h"
#include "transport/rtc/peer.h"

using namespace std::chrono_literals;
using rtc_interop::Child;
using rtc_interop::Session;
namespace netns = vellmar::testing::netns;
namespace rtc = transport::rtc;
using Kind = rtc::ChannelKind;

namespace {
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// A peer on the host side of a veth and an aiortc viewer (in "closing" mode) in its own namespace.
class ChannelLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_.emplace();
    netns::Namespace& ns = lab_->add("viewer");
    netns::Link link = lab_->link_host(ns, "203.0.113.1/24", "203.0.113.2/24");
    auto bound = rtc::RtcPeer::bind({.local = *transport::Addr::parse_ip(link.a.address(), 0), .bitrate = 8'000'000});
    ASSERT_TRUE(bound.ok()) << bound.error();
    peer_ptr = std::move(bound.value());
    viewer_ptr = std::make_unique<Child>(ns.wrap({rtc_interop::env("VELLMAR_PYTHON"),
                                                  rtc_interop::env("VELLMAR_SOURCE_DIR") +
                                                      "/testing/rtc-host/aiortc_viewer.py",
                                                  "--mode", "closing"}));
  }
  void TearDown() override {
    viewer_ptr.reset();  // the viewer goes before its namespace
    peer_ptr.reset();
    lab_.reset();
  }

  std::optional<netns::Lab> lab_;
  std::unique_ptr<rtc::RtcPeer> peer_ptr;
  std::unique_ptr<Child> viewer_ptr;
};

TEST_F(ChannelLifecycle, ClosedChannelsDropTheirRecordsUnopenedOnesHoldThem) {
  if (!viewer_ptr) return;  // skipped or failed in SetUp
  rtc::RtcPeer& peer = *peer_ptr;
  Child& viewer = *viewer_ptr;
  peer.write_channel(Kind::KavroMeta, false, bytes("never opened"));

  std::vector<std::string> seen;  // event names in order
  bool closed = false, finished = false;
  std::optional<common::json::Value> report;
  auto end = std::chrono::steady_clock::now() + 60s;  // the general minute
  auto on_event = [&](rtc::PeerEvent& e) {
    seen.emplace_back(rtc::event_name(e));
    if (auto* c = std::get_if<rtc::peer_event::ChannelClosed>(&e); c && c->channel == Kind::KavroCursor) {
      closed = true;
      for (int i = 0; i < 3; ++i) peer.write_channel(Kind::KavroCursor, false, bytes("to a closed channel"));
      peer.write_channel(Kind::KavroControl, false, bytes("after-close"));
    }
  };
  while (!report && std::chrono::steady_clock::now() < end) {
    auto failure = rtc_interop::host_turn(peer, viewer, report, on_event);
    ASSERT_TRUE(failure.empty()) << failure;
    if (closed && !finished && peer.out_queue().dropped_closed == 3 && peer.out_queue().written == 1) {
      finished = true;
      viewer.write_line(R"({"type":"finish","control":1})");  // it reports once that record landed
    }
  }
  ASSERT_TRUE(closed) << "the viewer's close never arrived";
  ASSERT_TRUE(report);
  EXPECT_EQ(peer.out_queue().dropped_closed, 3u);
  EXPECT_EQ(peer.out_queue().written, 1u);
  ASSERT_EQ(peer.out_queue().records.size(), 1u);  // the meta record waits for a channel
  EXPECT_EQ(peer.out_queue().records.front().channel, Kind::KavroMeta);
  const auto* got = report->get("received");
  ASSERT_TRUE(got);
  EXPECT_EQ(common::json::write(*got), R"({"kavro-cursor":[],"kavro-control":["after-close"]})");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "channel_closed"), seen.end());
}

TEST_F(ChannelLifecycle, AStoppedViewerBringsBackpressureThenTheQueueDrains) {
  if (!viewer_ptr) return;  // skipped or failed in SetUp
  rtc::RtcPeer& peer = *peer_ptr;
  Child& viewer = *viewer_ptr;
  std::optional<common::json::Value> report;
  bool open = false;
  std::vector<rtc::peer_event::ChannelBackpressure> pressure;
  auto on_event = [&](rtc::PeerEvent& e) {
    if (auto* o = std::get_if<rtc::peer_event::ChannelOpen>(&e); o && o->channel == Kind::KavroControl) open = true;
    if (auto* b = std::get_if<rtc::peer_event::ChannelBackpressure>(&e)) pressure.push_back(*b);
  };
  // Turns until `done` holds, at most the general minute.
  auto turn_until = [&](const std::function<bool()>& done, const std::function<void()>& each = {}) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (each) each();
      auto failure = rtc_interop::host_turn(peer, viewer, report, on_event);
      if (!failure.empty()) return false;
    }
    return done();
  };
  ASSERT_TRUE(turn_until([&] { return open; }));

  // The viewer stops reading: what the association holds unacknowledged grows until the
  // send buffer has no room for the next record, and the out-queue stops there.
  ASSERT_EQ(::kill(viewer.pid(), SIGSTOP), 0);
  const std::string record(60000, 'r');
  std::uint64_t queued = 0;
  ASSERT_TRUE(turn_until([&] { return !pressure.empty(); }, [&] {
    if (peer.out_queue().records.empty()) {
      peer.write_channel(Kind::KavroControl, false, bytes(record));
      ++queued;
    }
  }));
  EXPECT_EQ(pressure.front().channel, Kind::KavroControl);
  EXPECT_EQ(pressure.front().queued, record.size());
  EXPECT_GE(queued, 10u);  // about a send buffer's worth went out before
  EXPECT_EQ(peer.out_queue().records.size(), 1u);

  // It reads again: the held record goes out.
  ASSERT_EQ(::kill(viewer.pid(), SIGCONT), 0);
  EXPECT_TRUE(turn_until([&] { return peer.out_queue().records.empty(); }));
  EXPECT_EQ(peer.out_queue().written, queued);
  EXPECT_EQ(peer.out_queue().dropped_overflow, 0u);
}
