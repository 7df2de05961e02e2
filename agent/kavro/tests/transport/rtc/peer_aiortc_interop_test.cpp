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

std::uint64_t u64(const common::json::Value& v, std::string_view key) {
  const auto* m = v.get(key);
  return m && m->as_u64() ? *m->as_u64() : 0;
}

// The host's last line of `type` ("sent" while it streams, "stats" once it stopped).
const common::json::Value* last(const Session& s, std::string_view type) {
  for (auto it = s.host_lines.rbegin(); it != s.host_lines.rend(); ++it)
    if (Session::str(*it, "type") == type) return &*it;
  return nullptr;
}

// Lets the host send until what it says it sent satisfies `enough`, then says bye; its
// stats, or nullptr when they never came. How long that takes is the machine's business.
const common::json::Value* stream_until(Session& s, Child& host,
                                        const std::function<bool(const common::json::Value&)>& enough) {
  if (!s.run_until([&] { return s.host_said("event", "connected"); })) return nullptr;
  if (!s.run_until([&] { return last(s, "sent") && enough(*last(s, "sent")); })) return nullptr;
  host.write_line(R"({"type":"bye"})");
  return s.run_until([&] { return last(s, "stats") != nullptr; }) ? last(s, "stats") : nullptr;
}

// Tells the viewer what to wait for before it reports, then waits for its report: the
// viewer's minute for what is still on its way to it, then the general minute (`limit`).
const common::json::Value* finish(Session& s, Child& viewer, common::json::Value counts,
                                  std::chrono::milliseconds limit = 120s) {
  viewer.write_line(common::json::write(counts.set("type", "finish")));
  return s.run_until([&] { return s.viewer_report() != nullptr; }, limit) ? s.viewer_report() : nullptr;
}

}  // namespace

TEST_F(AiortcViewer, DecodesVideoFromTheKeyFrameHearsOpusAndAsksForKeyFrames) {
  auto h = host({"--video", "320x240@30", "--audio"});
  auto v = viewer("media");
  Session s(*h, *v);
  // 30 frames with the key frame the viewer's PLI asked for, and the audio the viewer is to
  // decode plus the few its jitter buffer holds back until more come.
  const auto* stats = stream_until(s, *h, [](const common::json::Value& sent) {
    return u64(sent, "framesSent") >= 30 && u64(sent, "keyframesSent") >= 2 && u64(sent, "audioPacketsSent") >= 110;
  });
  ASSERT_TRUE(stats) << s.host_transcript();
  // The receiver holds the newest frame until the next one arrives.
  const std::uint64_t sent = u64(*stats, "framesSent");
  const auto* got = finish(s, *v, common::json::Value::object().set("frames", sent - 2).set("audio_frames", 100));
  ASSERT_TRUE(got) << s.host_transcript();
  const auto& report = *got;

  EXPECT_TRUE(s.host_said("event", "connected"));
  EXPECT_FALSE(s.host_said("event", "on_this_machine"));
  const std::uint64_t decoded = u64(report, "frames");
  EXPECT_GE(sent, 30u);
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
  auto h = host({});
  auto v = viewer("channels");
  Session s(*h, *v);
  ASSERT_TRUE(s.run_until([&] { return s.viewer_report() != nullptr; }));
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
  EXPECT_TRUE(s.run_until([&] { return ice_events("down") == 1; }));
  ASSERT_EQ(::kill(v->pid(), SIGCONT), 0);
  EXPECT_TRUE(s.run_until([&] { return ice_events("up") == ups + 1; }));
  EXPECT_FALSE(s.host_said("event", "closed"));
  h->write_line(R"({"type":"bye"})");
  v->write_line(R"({"type":"finish"})");
  ASSERT_TRUE(s.run_until([&] { return s.host_said("stats"); }));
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
  const auto* stats =
      stream_until(s, *h, [](const common::json::Value& sent) { return u64(sent, "framesSent") >= 10; });
  ASSERT_TRUE(stats) << s.host_transcript();
  const std::uint64_t sent = u64(*stats, "framesSent");
  EXPECT_GE(sent, 10u);
  // The viewer decodes once it has every frame's last packet: a minute for those, one for
  // the decoder, then ours.
  const auto* report = finish(s, *v, common::json::Value::object().set("frames", sent), 180s);
  ASSERT_TRUE(report) << s.host_transcript();
  // Every frame sent decodes, at the size encoded (the caps filter refuses any other size).
  EXPECT_EQ(u64(*report, "h265_frames_320x240"), sent);
}

TEST_F(AiortcViewer, ACertificateThatIsNotTheSignalledOneEndsThePeer) {
  auto h = host({"--video", "320x240@30"});
  auto v = viewer("channels", {"--wrong-fingerprint"});
  Session s(*h, *v);
  // The handshake fails: the peer closes (rtc-host then ends) and never connects.
  ASSERT_TRUE(s.run_until([&] { return s.host_said("stats"); })) << s.host_transcript();
  EXPECT_TRUE(s.host_said("event", "closed"));
  EXPECT_FALSE(s.host_said("event", "connected"));
  for (const auto& l : s.host_lines)
    if (Session::str(l, "type") == "stats") {
      EXPECT_EQ(u64(l, "framesSent"), 0u);
    }
}
