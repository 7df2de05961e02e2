// Channel life cycle against aiortc (in a network namespace): records for a channel the
// viewer closed are dropped, records for one it never opened wait, the rest flow.
#include <gtest/gtest.h>

#include <thread>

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

TEST(ChannelLifecycle, ClosedChannelsDropTheirRecordsUnopenedOnesHoldThem) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  netns::Lab lab;
  netns::Namespace& ns = lab.add("viewer");
  netns::Link link = lab.link_host(ns, "203.0.113.1/24", "203.0.113.2/24");
  auto bound = rtc::RtcPeer::bind(std::nullopt, *rtc::Addr::parse_ip(link.a.address(), 0), std::nullopt,
                                  1'000'000'000, 60, 8'000'000, true);
  ASSERT_TRUE(bound.ok()) << bound.error();
  rtc::RtcPeer& peer = *bound.value();
  Child viewer(ns.wrap({rtc_interop::env("VELLMAR_PYTHON"),
                        rtc_interop::env("VELLMAR_SOURCE_DIR") + "/testing/rtc-host/aiortc_viewer.py", "--mode",
                        "closing"}));
  peer.write_channel(Kind::KavroMeta, false, bytes("never opened"));

  std::vector<std::string> seen;  // event names in order
  bool closed = false, finished = false;
  std::optional<common::json::Value> report;
  auto end = std::chrono::steady_clock::now() + 30s;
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
      std::this_thread::sleep_for(200ms);  // let the last record land
      viewer.write_line(R"({"type":"finish"})");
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
