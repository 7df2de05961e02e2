// RtcPeer reaching an aiortc viewer only through its own relay allocation on a private
// coturn: host namespace -- 198.51.100.0/24 -- relay namespace -- 203.0.113.0/24 -- viewer
// namespace, with no route from the host to the viewer but through the relay.
#include <gtest/gtest.h>

#include "peer_harness.h"
#include "testing/netns/netns.h"
#include "testing/turn/coturn.h"
#include "transport/rtc/peer.h"

using namespace std::chrono_literals;
using rtc_interop::Child;
namespace netns = vellmar::testing::netns;
namespace rtc = transport::rtc;
using Kind = rtc::ChannelKind;

TEST(RelayedViewer, ChannelsWorkThroughTheRelayAllocation) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  netns::Lab lab;
  netns::Namespace& relay = lab.add("relay");
  netns::Namespace& viewer_ns = lab.add("viewer");
  lab.link_host(relay, "198.51.100.1/24", "198.51.100.2/24");
  lab.link(relay, "203.0.113.1/24", viewer_ns, "203.0.113.2/24");
  vellmar::testing::turn::CoturnConfig cfg;
  cfg.listening_ip = "198.51.100.2";
  cfg.relay_ip = "203.0.113.1";
  cfg.users = {{"kavro", "relay-secret"}};
  vellmar::testing::turn::Coturn coturn(cfg, &relay);

  transport::turn::TurnServer server{transport::Addr{false, {198, 51, 100, 2}, 3478}, common::Secret("kavro"), common::Secret("relay-secret")};
  auto bound = rtc::RtcPeer::bind(
      {.local = *transport::Addr::parse_ip("198.51.100.1", 0), .turn_server = server, .bitrate = 8'000'000});
  ASSERT_TRUE(bound.ok()) << bound.error();
  rtc::RtcPeer& peer = *bound.value();
  ASSERT_TRUE(peer.has_relay_allocation());

  Child viewer(viewer_ns.wrap({rtc_interop::env("VELLMAR_PYTHON"),
                               rtc_interop::env("VELLMAR_SOURCE_DIR") + "/testing/rtc-host/aiortc_viewer.py", "--mode",
                               "channels"}));
  const std::string hello = R"({"t":"hello-host","from":"rtc-host"})";
  std::vector<std::uint8_t> meta(256);
  for (std::size_t i = 0; i < meta.size(); ++i) meta[i] = std::uint8_t(i);

  std::optional<common::json::Value> report;
  bool relay_candidate = false, relay_path = false;
  auto end = std::chrono::steady_clock::now() + 40s;
  auto on_offer = [&] {
    peer.write_channel(Kind::KavroControl, false,
                       std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    peer.write_channel(Kind::KavroMeta, true, meta);
  };
  auto on_event = [&](rtc::PeerEvent& e) {
    if (auto* c = std::get_if<rtc::peer_event::LocalCandidate>(&e)) {
      relay_candidate |= c->line.find(" typ relay ") != std::string::npos;
    } else if (auto* i = std::get_if<rtc::peer_event::IceState>(&e)) {
      if (i->state == rtc::IceLink::PathChanged) relay_path = i->relay;
    } else if (auto* d = std::get_if<rtc::peer_event::ChannelData>(&e)) {
      if (!d->binary && (d->channel == Kind::KavroControl || d->channel == Kind::KavroFeedback))
        peer.write_channel(d->channel, false, d->data);
    } else if (std::holds_alternative<rtc::peer_event::OnThisMachine>(e)) {
      ADD_FAILURE() << "a relayed viewer is never on this machine";
    }
  };
  while (!report && std::chrono::steady_clock::now() < end) {
    auto failure = rtc_interop::host_turn(peer, viewer, report, on_event, on_offer);
    ASSERT_TRUE(failure.empty()) << failure;
  }
  viewer.write_line(R"({"type":"finish"})");
  ASSERT_TRUE(report) << "coturn log:\n" << coturn.log();
  EXPECT_TRUE(relay_candidate);
  EXPECT_TRUE(relay_path);
  EXPECT_TRUE(peer.relayed_addr().has_value());
  for (const char* key : {"hello_first", "control_echo_exact", "feedback_echo_exact", "meta_binary_exact"}) {
    ASSERT_TRUE(report->get(key)) << key;
    EXPECT_TRUE(report->get(key)->as_bool()) << key;
  }
}
