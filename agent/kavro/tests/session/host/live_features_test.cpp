// The session's features frame stepped in memory: what reaches a feature, what a feature's
// outbox and requests do in the session loop, and the status the loop reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "harness.h"

namespace session::host::testing {
namespace {

namespace pe = transport::rtc::peer_event;

std::string lease(const fixture::Signer& s, const std::string& viewer, const std::string& jti) {
  return R"({"t":"lease","token":")" +
         s.token(R"({"alg":"EdDSA","kid":"k1"})",
                 R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site_a","machine":"mac-01","sid":"sess-1","viewer":")" +
                     viewer + R"(","ctl":true,"fp":")" + fingerprint('F') +
                     R"(","iat":1700000000,"exp":1700000060,"jti":")" + jti + R"("})") +
         R"("})";
}

// A session with one scripted feature, which the test keeps a hand on.
struct WithFeature {
  ScriptedFeature* feature = nullptr;
  std::unique_ptr<Session> s;
  explicit WithFeature(std::function<void(ScriptedFeature&)> script = {}) {
    auto f = std::make_unique<ScriptedFeature>();
    feature = f.get();
    if (script) script(*f);
    std::vector<std::unique_ptr<Feature>> list;
    list.push_back(std::move(f));
    s = std::make_unique<Session>(2, fixture::bundle_value(fixture::Signer()), nullptr, std::move(list));
  }
  Session* operator->() { return s.get(); }
};

template <class V>
std::vector<V> commands_of(Session& s) {
  std::vector<V> out;
  for (auto& c : s.capture_commands())
    if (auto* v = std::get_if<V>(&c)) out.push_back(std::move(*v));
  return out;
}

// hello-host lists the feature's displays; viewers' messages reach the feature with their
// right to control; the feature's records reach every connected viewer; its status members
// show in the session's status.
TEST(LiveFeatures, TheFramesRoutes) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  WithFeature w([](ScriptedFeature& f) {
    f.displays = {{0, 1920, 1080, false}, {1, 1280, 800, true}};
    f.displays_state = ipc::DisplayState::Ok;
  });
  ScriptedPeer& p = w->connect("v1");
  auto hello = common::json::parse(p.texts(Channel::KavroControl).at(0));
  ASSERT_TRUE(hello);
  const auto* displays = hello->get("displays");
  ASSERT_TRUE(displays);
  EXPECT_EQ(common::json::write(*displays),
            R"([{"index":0,"width":1920,"height":1080,"primary":false},{"index":1,"width":1280,"height":800,"primary":true}])");

  p.data(Channel::KavroControl, R"({"t":"quality","preset":"auto"})");
  w->run();
  ASSERT_FALSE(w.feature->messages.empty());
  EXPECT_EQ(w.feature->messages.back().channel, Channel::KavroControl);
  EXPECT_FALSE(w.feature->messages.back().has_control);
  p.data(Channel::KavroControl, lease(fixture::Signer(), "v1", "j1"));
  p.data(Channel::KavroControl, R"({"t":"display","index":1})");
  w->run();
  EXPECT_TRUE(w.feature->messages.back().has_control);
  EXPECT_EQ(w.feature->messages.back().text, R"({"t":"display","index":1})");
  EXPECT_EQ(logs.sink().count("kavro: display 1 requested"), 1u);
  EXPECT_EQ(logs.sink().count("(task"), 0u);

  w.feature->to_send.push_back({Channel::KavroControl, R"({"t":"mute","muted":true})"});
  w->run();
  const auto control = p.texts(Channel::KavroControl);
  EXPECT_EQ(std::count(control.begin(), control.end(), std::string(R"({"t":"mute","muted":true})")), 1);

  w->run_for(2100ms);
  auto status = w->service.of("status");
  ASSERT_FALSE(status.empty());
  ASSERT_TRUE(status.back().get("displays"));
  EXPECT_EQ(status.back().get("displays")->as_string(), "ok");
}

// Ctrl+alt+del: the controlling viewer's "sas" becomes a request to the service through the
// feature, and the service's answer goes back to that feature and that viewer. A request
// with nobody asking is answered "no" at once.
TEST(LiveFeatures, SasRoundTrip) {
  WithFeature w;
  ScriptedPeer& p = w->connect("v1");
  w.feature->to_request.push_back(FeatureRequest{FeatureRequest::Sas{}});
  w->run();
  EXPECT_EQ(w.feature->sas_results, std::vector<bool>{false});
  EXPECT_TRUE(w->service.of("sas_request").empty());

  p.data(Channel::KavroControl, lease(fixture::Signer(), "v1", "j1"));
  p.data(Channel::KavroControl, R"({"t":"sas"})");
  w->run();
  w.feature->to_request.push_back(FeatureRequest{FeatureRequest::Sas{}});
  w->run();
  auto asked = w->service.of("sas_request");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].get("viewer")->as_string(), "v1");

  ASSERT_TRUE(w->from_service.try_send(FromService{ipc::Control{ipc::SasResult{true}}}));
  w->run();
  EXPECT_EQ(w.feature->sas_results, (std::vector<bool>{false, true}));
  const auto control = p.texts(Channel::KavroControl);
  EXPECT_NE(std::find(control.begin(), control.end(), std::string(R"({"t":"sas-result","ok":true})")), control.end());
}

// A display chosen through the feature: the capture is told, held input is released, the
// pointer moves to the new rectangle, and the new size re-plans the tiers.
TEST(LiveFeatures, DisplaySelectionReleasesInputAndReplans) {
  WithFeature w;
  w->connect("v1");
  (void)w->capture_commands();
  capture::OutputInfo second{"display-2", {1920, 0, 3200, 800}, capture::Rotation::Identity};
  w.feature->to_request.push_back(FeatureRequest{FeatureRequest::SelectDisplay{1, second}});
  w->run();
  auto selected = commands_of<to_capture::SelectDisplay>(*w.s);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].output, second);
  EXPECT_NE(std::find(w->input.released.begin(), w->input.released.end(), "*"), w->input.released.end());
  ASSERT_FALSE(w->input.displays.empty());
  EXPECT_EQ(w->input.displays.back(), second.rect);

  // The captured display resized: the pointer space follows it.
  ASSERT_TRUE(w->from_worker.try_send(FromWorker{from_worker::SourceResized{1280, 800, {1920, 0, 3200, 800}}}));
  w->input.displays.clear();
  w->run();
  EXPECT_EQ(w->input.displays, (std::vector<capture::Rect>{{1920, 0, 3200, 800}}));
  auto tiers = commands_of<to_capture::SetTiers>(*w.s);
  ASSERT_FALSE(tiers.empty());
  ASSERT_FALSE(tiers.back().tiers.empty());
  EXPECT_LE(tiers.back().tiers[0].width, 1280u);
  EXPECT_LE(tiers.back().tiers[0].height, 800u);
  w->run_for(2100ms);
  auto status = w->service.of("status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().get("display")->as_u64(), 1u);
}

// The status line: the weakest viewer's rung and governor, the sum of the targets, the
// frame rate sent, the path (relayed once any viewer is), the tier count and the key frames
// asked for.
TEST(LiveFeatures, StatusContents) {
  WithFeature w;
  ScriptedPeer& a = w->connect("a", "H264");
  w->run_for(2100ms);  // joins are at least 2 s apart
  ScriptedPeer& b = w->connect("b", "H265");
  w->run_for(2100ms);
  std::uint64_t sum = 0;
  for (const auto& v : w->live->viewers()) sum += v->governor.target() / 1000;
  auto status = w->service.of("status");
  ASSERT_FALSE(status.empty());
  const auto& first = status.back();
  EXPECT_EQ(first.get("viewers")->as_u64(), 2u);
  EXPECT_EQ(first.get("targetKbps")->as_u64(), sum);
  EXPECT_EQ(first.get("tiers")->as_u64(), 2u);
  EXPECT_EQ(first.get("path")->as_string(), "direct");
  ASSERT_TRUE(first.get("rungFps"));
  ASSERT_TRUE(first.get("rungResolution"));
  ASSERT_TRUE(first.get("governor"));
  EXPECT_FALSE(first.get("idrs"));

  // Frames out at 30 a second for two seconds, a viewer's key-frame request, and a path
  // moved onto a relay.
  for (int i = 0; i < 60; ++i) {
    w->frame(encode::Codec::H264, 2 * i + 1, i == 0);
    w->frame(encode::Codec::H265, 2 * i + 2, i == 0);
    w->run_for(33ms);
    if (i == 30) {
      a.events.push_back(pe::KeyframeRequested{});
      b.events.push_back(pe::IceState{transport::rtc::IceLink::PathChanged, true});
    }
  }
  w->run_for(300ms);
  status = w->service.of("status");
  const auto& later = status.back();
  EXPECT_EQ(later.get("path")->as_string(), "relay");
  EXPECT_GE(later.get("idrs")->as_u64(), 1u);
  EXPECT_GE(later.get("fps")->as_u64(), 20u);
  EXPECT_LE(later.get("fps")->as_u64(), 40u);
}

}  // namespace
}  // namespace session::host::testing
