// RtcPeer against an independently written WebRTC peer (aiortc), the viewer in a network
// namespace of its own so that it is not "on this machine".
#include <gtest/gtest.h>

#include "peer_harness.h"
#include "testing/netns/netns.h"

using namespace std::chrono_literals;
using rtc_interop::Child;
using rtc_interop::Session;
namespace netns = vellmar::testing::netns;

namespace {

class AiortcViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_ = std::make_unique<netns::Lab>();
    ns_ = &lab_->add("viewer");
    link_ = lab_->link_host(*ns_, "203.0.113.1/24", "203.0.113.2/24");
  }
  std::unique_ptr<Child> host(std::vector<std::string> args) {
    std::vector<std::string> argv = {rtc_interop::env("VELLMAR_BIN_DIR") + "/rtc-host", "--bind",
                                     link_.a.address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
  }
  std::unique_ptr<Child> viewer(const std::string& mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {rtc_interop::env("VELLMAR_PYTHON"),
                                     rtc_interop::env("VELLMAR_SOURCE_DIR") + "/testing/rtc-host/aiortc_viewer.py",
                                     "--mode", mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(ns_->wrap(argv));
  }

  std::unique_ptr<netns::Lab> lab_;
  netns::Namespace* ns_ = nullptr;
  netns::Link link_;
};

// Lets the host send for `span` once it is connected, then says bye; true when its stats came.
bool stream_for(Session& s, Child& host, std::chrono::milliseconds span) {
  if (!s.run_until([&] { return s.host_said("event", "connected"); }, 30s)) return false;
  auto until = std::chrono::steady_clock::now() + span;
  s.run_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
  host.write_line(R"({"type":"bye"})");
  return s.run_until([&] { return s.host_said("stats"); }, 10s);
}

std::uint64_t u64(const common::json::Value& v, std::string_view key) {
  const auto* m = v.get(key);
  return m && m->as_u64() ? *m->as_u64() : 0;
}

}  // namespace

TEST_F(AiortcViewer, DecodesVideoFromTheKeyFrameHearsOpusAndAsksForKeyFrames) {
  auto h = host({"--video", "320x240@30", "--audio"});
  auto v = viewer("media");
  Session s(*h, *v);
  ASSERT_TRUE(stream_for(s, *h, 3s)) << s.host_transcript();
  v->write_line(R"({"type":"finish"})");
  ASSERT_TRUE(s.run_until([&] { return s.viewer_report() != nullptr; }, 15s));
  const auto& report = *s.viewer_report();
  const auto* stats = &s.host_lines.back();
  for (const auto& l : s.host_lines)
    if (Session::str(l, "type") == "stats") stats = &l;

  EXPECT_TRUE(s.host_said("event", "connected"));
  EXPECT_FALSE(s.host_said("event", "on_this_machine"));
  std::uint64_t sent = u64(*stats, "framesSent"), decoded = u64(report, "frames");
  EXPECT_GE(sent, 30u);
  // The receiver holds the newest frame until the next one arrives.
  EXPECT_LE(decoded, sent);
  EXPECT_GE(decoded + 2, sent);
  EXPECT_EQ(common::json::write(*report.get("sizes")), "[[320,240]]");
  // A PLI from the viewer reaches the host as a key-frame request and a new key frame.
  EXPECT_TRUE(report.get("pli_sent") && report.get("pli_sent")->as_bool());
  EXPECT_TRUE(s.host_said("event", "keyframe_requested"));
  EXPECT_GE(u64(*stats, "keyframesSent"), 2u);
  // 10 ms Opus packets of the tone decode to sound.
  EXPECT_GE(u64(report, "audio_frames"), 100u);
  EXPECT_GT(u64(report, "audio_peak"), 4000u);
}

TEST_F(AiortcViewer, ChannelsCarryRecordsBothWaysAndConsentFollowsTheViewer) {
  auto h = host({"--seconds", "60"});
  auto v = viewer("channels");
  Session s(*h, *v);
  ASSERT_TRUE(s.run_until([&] { return s.viewer_report() != nullptr; }, 30s));
  const auto& report = *s.viewer_report();
  for (const char* key : {"hello_first", "control_echo_exact", "feedback_echo_exact", "meta_binary_exact"}) {
    ASSERT_TRUE(report.get(key)) << key;
    EXPECT_TRUE(report.get(key)->as_bool()) << key;
  }
  // kavro-input records arrive in order, byte for byte, text and binary.
  std::vector<std::string> input;
  for (const auto& l : s.host_lines)
    if (Session::str(l, "event") == "channel_data" && Session::str(l, "channel") == "kavro-input")
      input.push_back(Session::str(l, "data"));
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(R"({"t":"ping","ch":"kavro-input","n":)" + std::to_string(i) + "}");
  expected.push_back("{\"t\":\"utf8\",\"s\":\"\u00e9\u2713\U0001F600\"}");
  expected.push_back(R"({"t":"big","s":")" + std::string(30000, 'x') + "\"}");
  expected.push_back("AAECAwQFBgcICQoLDA0ODw==");  // the 16 bytes 0..15, binary
  EXPECT_EQ(input, expected);
  int opened = 0;
  for (const auto& l : s.host_lines) opened += Session::str(l, "event") == "channel_open";
  EXPECT_EQ(opened, 5);
  bool unknown = false;
  for (const auto& l : s.host_lines)
    unknown |= Session::str(l, "event") == "unknown_channel" && Session::str(l, "label") == "kavro-CONTROL";
  EXPECT_TRUE(unknown);

  // A stopped viewer stops answering consent checks: Down; continued: Up again.
  auto ice_events = [&](const std::string& state) {
    int n = 0;
    for (const auto& l : s.host_lines)
      n += Session::str(l, "event") == "ice_state" && Session::str(l, "state") == state;
    return n;
  };
  int ups = ice_events("up");
  ASSERT_EQ(::kill(v->pid(), SIGSTOP), 0);
  EXPECT_TRUE(s.run_until([&] { return ice_events("down") == 1; }, 10s));
  ASSERT_EQ(::kill(v->pid(), SIGCONT), 0);
  EXPECT_TRUE(s.run_until([&] { return ice_events("up") == ups + 1; }, 10s));
  EXPECT_FALSE(s.host_said("event", "closed"));
  h->write_line(R"({"type":"bye"})");
  v->write_line(R"({"type":"finish"})");
  ASSERT_TRUE(s.run_until([&] { return s.host_said("stats"); }, 10s));
  // The record over the viewer's max-message-size was dropped, not held in front of the rest.
  for (const auto& l : s.host_lines)
    if (Session::str(l, "type") == "stats") {
      EXPECT_EQ(u64(l, "recordsTooLarge"), 1u);
    }
}

TEST_F(AiortcViewer, H265RtpDecodesWithGStreamer) {
  auto h = host({"--codec", "h265", "--video", "320x240@30"});
  auto v = viewer("h265");
  Session s(*h, *v);
  ASSERT_TRUE(stream_for(s, *h, 3s)) << s.host_transcript();
  v->write_line(R"({"type":"finish"})");
  ASSERT_TRUE(s.run_until([&] { return s.viewer_report() != nullptr; }, 60s));
  std::uint64_t sent = 0;
  for (const auto& l : s.host_lines)
    if (Session::str(l, "type") == "stats") sent = u64(l, "framesSent");
  EXPECT_GE(sent, 10u);
  // Every frame sent decodes, at the size encoded (the caps filter refuses any other size).
  EXPECT_EQ(u64(*s.viewer_report(), "h265_frames_320x240"), sent);
}

TEST_F(AiortcViewer, ACertificateThatIsNotTheSignalledOneEndsThePeer) {
  auto h = host({"--video", "320x240@30", "--seconds", "20"});
  auto v = viewer("channels", {"--wrong-fingerprint"});
  Session s(*h, *v);
  // The handshake fails: the peer closes (rtc-host then ends) and never connects.
  ASSERT_TRUE(s.run_until([&] { return s.host_said("stats"); }, 20s)) << s.host_transcript();
  EXPECT_TRUE(s.host_said("event", "closed"));
  EXPECT_FALSE(s.host_said("event", "connected"));
  for (const auto& l : s.host_lines)
    if (Session::str(l, "type") == "stats") {
      EXPECT_EQ(u64(l, "framesSent"), 0u);
    }
}
