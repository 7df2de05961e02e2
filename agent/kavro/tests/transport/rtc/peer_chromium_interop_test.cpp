// RtcPeer against headless Chromium, the viewer in a network namespace of its own.
#include <gtest/gtest.h>

#include "peer_harness.h"
#include "testing/netns/netns.h"
#include "testing/setup/setup.h"

using namespace std::chrono_literals;
using rtc_interop::Child;
using rtc_interop::Session;
namespace netns = vellmar::testing::netns;

TEST(ChromiumViewer, DecodesH264KeepsChannelsAndRestartsIceWithoutANewHandshake) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  const std::string script = rtc_interop::env("VELLMAR_SOURCE_DIR") + "/testing/browser/viewer.js";
  namespace setup = vellmar::testing::setup;
  if (auto missing = setup::missing(setup::kBrowserDriver); !missing.empty()) GTEST_FAIL() << missing;
  netns::Lab lab;
  netns::Namespace& ns = lab.add("chromium");
  netns::Link link = lab.link_host(ns, "203.0.113.1/24", "203.0.113.2/24");
  Child host({rtc_interop::env("VELLMAR_BIN_DIR") + "/rtc-host", "--bind", link.a.address(), "--video", "320x240@30"});
  Child viewer(ns.wrap({"/usr/bin/node", script}));
  Session s(host, viewer);
  ASSERT_TRUE(s.run_until([&] { return s.viewer_report() != nullptr; }));
  const auto& r = *s.viewer_report();
  ASSERT_FALSE(r.get("error")) << common::json::write(*r.get("error")) << "\n" << s.host_transcript();
  for (const char* key : {"answer_ok", "hello_first", "meta_binary_exact", "echo_exact", "restart_answer_ok",
                          "ufrag_changed", "echo_exact_after_restart", "same_certificate"}) {
    ASSERT_TRUE(r.get(key)) << key;
    EXPECT_TRUE(r.get(key)->as_bool()) << key;
  }
  EXPECT_EQ(*r.get("width")->as_u64(), 320u);
  EXPECT_EQ(*r.get("height")->as_u64(), 240u);
  EXPECT_GE(*r.get("key_frames_decoded")->as_u64(), 1u);
  EXPECT_GE(*r.get("frames_decoded_after")->as_u64(), *r.get("frames_decoded")->as_u64() + 30);
  EXPECT_EQ(Session::str(r, "dtls_after"), "connected");

  // Two offers answered, one DTLS connection: the restart kept the session.
  int answers = 0, connected = 0;
  for (const auto& l : s.host_lines) {
    answers += Session::str(l, "type") == "answer";
    connected += Session::str(l, "event") == "connected";
  }
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(connected, 1);
  EXPECT_FALSE(s.host_said("event", "on_this_machine"));
  EXPECT_TRUE(s.host_said("event", "channel_data"));  // the input record
  host.write_line(R"({"type":"bye"})");
  viewer.write_line(R"({"type":"finish"})");
  EXPECT_TRUE(s.run_until([&] { return s.host_said("stats"); }));
}
