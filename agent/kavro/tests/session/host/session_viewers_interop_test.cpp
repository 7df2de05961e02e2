// Sessions with more than one real viewer: tier sharing under different quality ceilings, two
// codecs in two tiers, an ICE restart beside a bound viewer, the viewer limit, a lapsed lease,
// and a viewer that only a relay (a private coturn) can reach.
#include <random>

#include "live_session.h"
#include "testing/turn/coturn.h"

using namespace live_session;

namespace {

// The streamer's start-up (encoder probes, capture open) under the sanitizers on a busy
// 2-core machine.
constexpr auto kStartUp = 90s;

std::string sizes_text(const Value& report) {
  const Value* s = report.get("sizes");
  return s ? common::json::write(*s) : "(none)";
}

// The size of the last frames a viewer decoded, and how many frames of it.
std::pair<std::string, std::uint64_t> last_size(const Value& report) {
  const Value* s = report.get("sizes");
  if (!s || !s->is_array() || s->as_array().empty()) return {"", 0};
  const auto& run = s->as_array().back().as_array();
  return {run[0].as_string(), *run[1].as_u64()};
}

Value& member(Value& obj, const std::string& key) {
  for (auto& m : obj.as_object())
    if (m.first == key) return m.second;
  throw std::runtime_error("no member " + key);
}

bool no_error(const Value& r) { return r.get("error") && r.get("error")->is_null(); }

// A viewer's progress line: a frame of that size decoded (after `after`, monotonic seconds).
std::function<bool(const Value&)> decoded(const std::string& size, double after = 0) {
  return [size, after](const Value& v) {
    const Value* p = v.get("progress");
    return p && (size.empty() || v.get("size")->as_string() == size) && *v.get("at")->as_f64() > after;
  };
}
// A viewer's report, its last line.
const Value* report_in(Events& viewer, std::chrono::milliseconds limit = 60s) {
  return viewer.wait_for([](const Value& v) { return v.get("frames") != nullptr; }, limit);
}
const std::vector<std::string> kUntilTold = {"--frames", "2", "--hold", "90", "--until-told"};
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A viewer that wrote no report fails the wait for it, saying what it waited for, so that the
// test stops there instead of reading a report that is not there.
TEST(ViewerReport, OnlyAReportLineIsOne) {
  // The viewers that end are waited for as long as a busy machine needs: their end, not the
  // limit, settles the wait.
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    const char* says;
  };
  for (const Case c : {Case{"exit 0", 60s, "no report from the viewer before its output ended"},
                       Case{"echo not-json", 60s, "the viewer's last line is no report: not-json"},
                       Case{"exec sleep 600", 1s, "no report from the viewer within 1 s"}}) {
    rtc_interop::Child v({"/bin/sh", "-c", c.script});
    Value r;
    const auto got = report_of(v, r, c.limit);
    EXPECT_FALSE(got) << c.script;
    EXPECT_EQ(std::string(got.message()), c.says) << c.script;
    EXPECT_TRUE(r.is_null()) << c.script;
  }
  rtc_interop::Child v({"/bin/sh", "-c", R"(echo '{"frames":2}')"});
  Value r;
  ASSERT_TRUE(report_of(v, r, 60s));
  EXPECT_EQ(r.get("frames")->as_u64(), 2u);
}

TEST_F(LiveSession, TwoCeilingsShareOneTierAtTheSmallerOne) {
  // One codec, so one tier: it is encoded at the smaller class, rate and frame rate of its
  // viewers. When the 720p viewer leaves, the other gets the whole picture.
  x11::Xvfb display(1024, 768);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto small = viewer("v1", "good",
                      with(kUntilTold, {"--quality", R"({"preset":"720p","maxBitrateKbps":5000,"maxFps":15})"}));
  Events e1{*small, {}};
  ASSERT_NE(events.wait("viewer_joined", 60s), nullptr) << events.transcript() << log();
  std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
  auto whole = viewer("v2", "good", kUntilTold);
  Events e2{*whole, {}};

  // While both are in, the weakest viewer's ceiling rules and there is a single tier.
  auto shared = [](const Value& v) {
    const Value* n = v.get("viewers");
    return v.get("type")->as_string() == "status" && n && n->as_u64() == 2u && v.get("preset");
  };
  const Value* status = events.wait_for(shared, 40s);
  ASSERT_NE(status, nullptr) << events.transcript() << log();
  EXPECT_EQ(status->get("preset")->as_string(), "5mbps/720p/15fps") << common::json::write(*status);
  EXPECT_EQ(status->get("tiers"), nullptr) << common::json::write(*status);
  EXPECT_NE(e2.wait_for(decoded("960x720"), 40s), nullptr) << e2.transcript() << log();

  small->write_line("leave");
  const Value* r1 = report_in(e1);
  ASSERT_NE(r1, nullptr) << e1.transcript();
  ASSERT_TRUE(no_error(*r1)) << common::json::write(*r1);
  EXPECT_EQ(last_size(*r1).first, "960x720") << sizes_text(*r1);
  // At most its ceiling of 5 Mbit/s.
  EXPECT_LE(*r1->get("holdKbps")->as_u64(), 5000u) << common::json::write(*r1);

  // Alone, the other viewer's own ceiling holds: the whole picture.
  EXPECT_NE(e2.wait_for(decoded("1024x768"), 40s), nullptr) << e2.transcript() << log();
  whole->write_line("leave");
  const Value* r2 = report_in(e2);
  ASSERT_NE(r2, nullptr) << e2.transcript();
  ASSERT_TRUE(no_error(*r2)) << common::json::write(*r2);
  const Value& sizes = *r2->get("sizes");
  ASSERT_GE(sizes.as_array().size(), 2u) << sizes_text(*r2);
  EXPECT_EQ(sizes.as_array().front().as_array()[0].as_string(), "960x720") << sizes_text(*r2);
  EXPECT_EQ(last_size(*r2).first, "1024x768") << sizes_text(*r2);

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

// Blocks of 8x8 in random colours over the whole screen: a key frame of it is many packets
// long in either codec.
void paint_noise(x11::Xvfb& display) {
  Display* d = display.connect();
  std::mt19937 g(7);
  for (std::uint32_t y = 0; y < display.height(); y += 8)
    for (std::uint32_t x = 0; x < display.width(); x += 8) x11::fill_rect(d, int(x), int(y), 8, 8, g() & 0xFFFFFF);
}

TEST_F(LiveSession, TwoCodecsSplitIntoTwoTiers) {
  // A viewer offering H.265 before H.264 gets H.265; with a viewer offering H.264 only it
  // cannot share an encoder: two tiers, each viewer decoding its own codec. When the H.265
  // viewer leaves, its tier goes and the other one keeps streaming.
  x11::Xvfb display(320, 240);
  paint_noise(display);
  auto host = streamer(display);
  Events events{*host, {}};
  const Value* ready = events.wait("ready", kStartUp);
  ASSERT_NE(ready, nullptr) << events.transcript() << log();
  const std::string codecs = common::json::write(*ready->get("codecs"));
  ASSERT_TRUE(codecs.find("\"hevc\"") != std::string::npos && codecs.find("\"h264\"") != std::string::npos) << codecs;
  auto hevc = viewer("v1", "good", with(kUntilTold, {"--codec", "h265,h264"}));
  Events e1{*hevc, {}};
  const Value* joined = events.wait("viewer_joined", 60s);
  ASSERT_NE(joined, nullptr) << events.transcript() << log();
  EXPECT_EQ(joined->get("codec")->as_string(), "hevc");
  std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
  auto avc = viewer("v2", "good", with(kUntilTold, {"--codec", "h264"}));
  Events e2{*avc, {}};
  joined = events.wait("viewer_joined", 60s, 2);
  ASSERT_NE(joined, nullptr) << events.transcript() << log();
  EXPECT_EQ(joined->get("codec")->as_string(), "h264");

  auto status_of = [](std::uint64_t viewers, std::optional<std::uint64_t> tiers) {
    return [=](const Value& v) {
      const Value* n = v.get("viewers");
      const Value* t = v.get("tiers");
      return v.get("type")->as_string() == "status" && n && n->as_u64() == viewers &&
             (tiers ? t && t->as_u64() == *tiers : t == nullptr);
    };
  };
  ASSERT_NE(events.wait_for(status_of(2, 2), 40s), nullptr) << events.transcript() << log();
  EXPECT_NE(e1.wait_for(decoded("320x240"), 40s), nullptr) << e1.transcript() << log();
  EXPECT_NE(e2.wait_for(decoded("320x240"), 40s), nullptr) << e2.transcript() << log();

  // Statuses of one viewer and one tier so far (from before the second viewer came).
  const auto one_tier = status_of(1, std::nullopt);
  const auto earlier = static_cast<std::size_t>(std::count_if(events.lines.begin(), events.lines.end(), one_tier));
  hevc->write_line("leave");
  const Value* r1 = report_in(e1);
  ASSERT_NE(r1, nullptr) << e1.transcript();
  ASSERT_TRUE(no_error(*r1)) << common::json::write(*r1);
  EXPECT_EQ(r1->get("codec")->as_string(), "H265") << common::json::write(*r1);
  EXPECT_EQ(last_size(*r1).first, "320x240") << sizes_text(*r1);
  EXPECT_GE(*r1->get("frames")->as_u64(), 2u) << common::json::write(*r1);
  // The parameter sets came aggregated and the key frame of noise in fragments.
  for (const char* kind : {"aggregation", "fragmentation"})
    EXPECT_GT(*r1->get("h265Packets")->get(kind)->as_u64(), 0u) << kind << " " << common::json::write(*r1);
  const Value* left = events.wait("viewer_left", 20s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("viewer")->as_string(), "v1");
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  EXPECT_NE(events.wait_for(one_tier, 40s, earlier + 1), nullptr) << events.transcript() << log();

  // The H.264 viewer still decodes well after the other left.
  EXPECT_NE(e2.wait_for(decoded("320x240", *r1->get("lastFrameAt")->as_f64() + 2), 30s), nullptr)
      << e2.transcript() << log();
  avc->write_line("leave");
  const Value* r2 = report_in(e2);
  ASSERT_NE(r2, nullptr) << e2.transcript();
  ASSERT_TRUE(no_error(*r2)) << common::json::write(*r2);
  EXPECT_EQ(r2->get("codec")->as_string(), "H264") << common::json::write(*r2);
  EXPECT_EQ(last_size(*r2).first, "320x240") << sizes_text(*r2);

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

TEST_F(LiveSession, AnIceRestartIsAnsweredWhileAnotherViewerStreams) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto bound = viewer("v1", "good", kUntilTold);
  Events e1{*bound, {}};
  ASSERT_NE(events.wait("viewer_joined", 60s), nullptr) << events.transcript() << log();
  std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
  auto restarting = viewer("v2", "good", {"--frames", "2", "--hold", "3", "--restart-ice", "1"});
  Events e2{*restarting, {}};

  const Value* r2 = report_in(e2);
  ASSERT_NE(r2, nullptr) << e2.transcript();
  EXPECT_TRUE(no_error(*r2)) << common::json::write(*r2);
  EXPECT_TRUE(r2->get("restartAnswer")->is_bool() && r2->get("restartAnswer")->as_bool()) << common::json::write(*r2);
  EXPECT_TRUE(r2->get("restartUfragChanged")->is_bool() && r2->get("restartUfragChanged")->as_bool())
      << common::json::write(*r2);
  ASSERT_TRUE(r2->get("restartAt")->is_number()) << common::json::write(*r2);
  // The bound viewer still decodes frames well after the other one restarted.
  EXPECT_NE(e1.wait_for(decoded("", *r2->get("restartAt")->as_f64() + 2), 30s), nullptr) << e1.transcript() << log();
  bound->write_line("leave");
  const Value* r1 = report_in(e1);
  ASSERT_NE(r1, nullptr) << e1.transcript();
  EXPECT_TRUE(no_error(*r1)) << common::json::write(*r1);
  const Value* left = events.wait_for(
      [](const Value& v) { return v.get("type")->as_string() == "viewer_left" && v.get("viewer")->as_string() == "v1"; },
      20s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

TEST_F(LiveSession, AViewerTooManyAndALapsedLease) {
  // One viewer at most, and leases of one second: the second viewer is refused at the door,
  // the first is sent away once its lease and the 30 s grace have passed without renewal.
  x11::Xvfb display(320, 240);
  auto host = streamer(display, [](Value& b) {
    Value& e = member(b, "enablement");
    fixture::put(e, "maxViewers", Value(std::uint64_t{1}));
    fixture::put(e, "leaseSeconds", Value(std::uint64_t{1}));
  });
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto first = viewer("v1", "good", {"--frames", "2", "--stay", "60"});
  const Value* joined = events.wait("viewer_joined", 60s);
  ASSERT_NE(joined, nullptr) << events.transcript() << log();
  const auto joined_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);  // past the join spacing: only the limit refuses it
  auto second = viewer("v2");
  const Value* refused = events.wait("host_event", 30s);
  ASSERT_NE(refused, nullptr) << events.transcript() << log();
  EXPECT_EQ(refused->get("kind")->as_string(), "join_refused");
  EXPECT_EQ(refused->get("viewer")->as_string(), "v2");
  EXPECT_EQ(refused->get("reason")->as_string(), "too_many_viewers");

  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("viewer")->as_string(), "v1");
  EXPECT_EQ(left->get("reason")->as_string(), "lease_expired");
  EXPECT_GE(std::chrono::steady_clock::now() - joined_at, 29s) << "not before the grace has passed";
  Value r1;
  ASSERT_TRUE(report_of(*first, r1)) << "v1, sent away\n" << events.transcript() << log();
  EXPECT_TRUE(no_error(r1)) << common::json::write(r1);
  EXPECT_FALSE(r1.get("leaseOk")->is_null()) << common::json::write(r1);
  const Value* bye = r1.get("byeReason");
  EXPECT_TRUE(bye && bye->is_string() && bye->as_string() == "lease_expired") << common::json::write(r1);

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

TEST_F(LiveSession, AViewerElsewhereClaimingLoopbackIsSentAwayWhenItsChecksFail) {
  // One seat. The viewer's offer names 127.0.0.1 ahead of its own address: the peer binds
  // loopback, where the viewer can never be reached. Once its checks have failed (30 s after
  // the offer) it gets "bye" and the seat goes to the next viewer, who watches.
  x11::Xvfb display(320, 240);
  auto host = streamer(display, [](Value& b) {
    fixture::put(member(b, "enablement"), "maxViewers", Value(std::uint64_t{1}));
  });
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto claimer = viewer("v1", "good", {"--claim-loopback", "150"});
  ASSERT_NE(events.wait("viewer_joined", 60s), nullptr) << events.transcript() << log();
  const auto joined_at = std::chrono::steady_clock::now();
  const Value* left = events.wait("viewer_left", 150s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("viewer")->as_string(), "v1");
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  EXPECT_GE(std::chrono::steady_clock::now() - joined_at, 29s) << "before its checks had their time";
  Value r1;
  ASSERT_TRUE(report_of(*claimer, r1)) << "v1, sent away\n" << events.transcript() << log();
  EXPECT_TRUE(no_error(r1)) << common::json::write(r1);
  const Value* bye = r1.get("byeReason");
  EXPECT_TRUE(bye && bye->is_string() && bye->as_string() == "bye") << common::json::write(r1);
  EXPECT_NE(log().find("kavro: viewer v1 peer binds 127.0.0.1"), std::string::npos) << log();
  EXPECT_NE(log().find("kavro: viewer v1 peer never connected"), std::string::npos) << log();

  std::this_thread::sleep_for(2500ms);  // past the join spacing
  auto next = viewer("v2", "good", {"--frames", "2"});
  Value r2;
  ASSERT_TRUE(report_of(*next, r2, 90s)) << "v2\n" << events.transcript() << log();
  EXPECT_TRUE(no_error(r2)) << common::json::write(r2) << events.transcript() << log();
  EXPECT_GE(*r2.get("frames")->as_u64(), 2u) << common::json::write(r2);

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

// host -- 198.51.100.0/24 -- relay namespace (coturn; forwards TCP only) -- 203.0.113.0/24 --
// viewer namespace. The room is reached over TCP through the relay namespace; no UDP
// crosses it, so media can only take the streamer's relay allocation.
class RelayedSession : public LiveSession {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_ = std::make_unique<netns::Lab>();
    relay_ns_ = &lab_->add("relay");
    ns_ = &lab_->add("viewer");
    lab_->link_host(*relay_ns_, "198.51.100.1/24", "198.51.100.2/24");
    lab_->link(*relay_ns_, "203.0.113.1/24", *ns_, "203.0.113.2/24");
    relay_ns_->enable_forwarding();
    relay_ns_->must({"nft", "add", "table", "inet", "vellmar_udp"});
    relay_ns_->must({"nft", "add", "chain", "inet", "vellmar_udp", "relay_pass",
                     "{ type filter hook forward priority 0 ; policy accept ; }"});
    relay_ns_->must({"nft", "add", "rule", "inet", "vellmar_udp", "relay_pass", "meta", "l4proto", "udp", "drop"});
    ns_->default_route("203.0.113.1");
    // Goes away with the link when the lab is torn down.
    netns::must({"ip", "route", "replace", "203.0.113.0/24", "via", "198.51.100.2"});
    vellmar::testing::turn::CoturnConfig cfg;
    cfg.listening_ip = "198.51.100.2";
    cfg.relay_ip = "203.0.113.1";
    cfg.users = {{"kavro", "relay-secret"}};
    coturn_ = std::make_unique<vellmar::testing::turn::Coturn>(cfg, relay_ns_);
    start_room("198.51.100.1");
  }
  netns::Namespace* relay_ns_ = nullptr;
  std::unique_ptr<vellmar::testing::turn::Coturn> coturn_;
};

TEST_F(RelayedSession, AViewerReachedOnlyThroughTheRelayStreams) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display, [](Value& b) {
    fixture::put(b, "iceServers",
                 Value::array().push(Value::object()
                                         .set("urls", Value::array().push("turn:198.51.100.2:3478"))
                                         .set("username", "kavro")
                                         .set("credential", "relay-secret")));
  });
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto v = viewer("v1", "good", {"--frames", "5", "--hold", "2"});
  const Value* relayed = events.wait_for(
      [](const Value& e) { return e.get("type")->as_string() == "status" && e.get("path") && e.get("path")->as_string() == "relay"; },
      60s);
  EXPECT_NE(relayed, nullptr) << events.transcript() << log() << coturn_->log();
  Value r;
  ASSERT_TRUE(report_of(*v, r, 60s)) << events.transcript() << log() << coturn_->log();
  ASSERT_TRUE(no_error(r)) << common::json::write(r) << log() << coturn_->log();
  EXPECT_GE(*r.get("frames")->as_u64(), 5u) << common::json::write(r);
  EXPECT_TRUE(r.get("firstKey")->as_bool()) << common::json::write(r);
  EXPECT_NE(log().find("kavro: turn server 198.51.100.2:3478 is 198.51.100.2"), std::string::npos) << log();
  const Value* left = events.wait("viewer_left", 20s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

}  // namespace
