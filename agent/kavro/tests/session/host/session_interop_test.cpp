// A whole session: vellmar-kavro under Xvfb with the loopback room of testing/room and an
// aiortc viewer in a network namespace of its own, going the whole road from join to bye.
#include <poll.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bundle/fixture.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
#include "transport/rtc/peer_harness.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

using namespace std::chrono_literals;
namespace netns = vellmar::testing::netns;
namespace x11 = vellmar::testing::x11;
using common::json::Value;

namespace {

// The fixture signer's seed (32 bytes of 7) in hex, for the viewer's own tokens.
std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "07";
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The streamer's event lines, read as they come.
struct Events {
  rtc_interop::Child& child;
  std::vector<Value> lines;
  // Waits for an event of that type (the n-th, counting from 1); nullptr on time-out.
  const Value* wait(std::string_view type, std::chrono::milliseconds limit, std::size_t n = 1) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t seen = 0;
      for (const auto& v : lines)
        if (v.get("type") && v.get("type")->as_string() == type && ++seen == n) return &v;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.eof()) return nullptr;
      pollfd p{child.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      for (auto& l : child.read_lines())
        if (auto v = common::json::parse(l)) lines.push_back(std::move(*v));
    }
  }
  std::string transcript() const {
    std::string out;
    for (const auto& v : lines) out += common::json::write(v) + "\n";
    return out;
  }
};

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_ = std::make_unique<netns::Lab>();
    ns_ = &lab_->add("viewer");
    link_ = lab_->link_host(*ns_, "203.0.113.1/24", "203.0.113.2/24");
    vellmar::testing::RoomOptions o;
    o.host = link_.a.address();
    o.sid = "sess-1";
    room_ = std::make_unique<vellmar::testing::RoomServer>(o);
    root_ = std::filesystem::temp_directory_path() / ("vellmar-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string room_path() const { return "/v1/room/site_a/mac-01"; }

  std::unique_ptr<rtc_interop::Child> streamer(const x11::Xvfb& display) {
    auto child = std::make_unique<rtc_interop::Child>(std::vector<std::string>{
        "/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root_.string(),
        env("VELLMAR_BIN_DIR") + "/vellmar-kavro", "run"});
    Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", Value(room_->url(room_path())));
    fixture::put(b, "iceServers", Value::array());
    child->write_line(common::json::write(b));
    return child;
  }

  std::unique_ptr<rtc_interop::Child> viewer(const std::string& id, const std::string& lease = "good") {
    std::string url = room_->url(room_path()) + "?role=viewer&viewer=" + id;
    return std::make_unique<rtc_interop::Child>(ns_->wrap(
        {env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/session/room_viewer.py", "--url", url,
         "--viewer", id, "--sid", "sess-1", "--site", "site_a", "--machine", "mac-01", "--session-key",
         fixture::kSessionKey, "--seed", seed_hex(),
         "--now", "1700000000", "--lease", lease}));
  }

  std::string log() const {
    std::ifstream f(root_ / "logs" / "kavro" / "kavro.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<netns::Lab> lab_;
  netns::Namespace* ns_ = nullptr;
  netns::Link link_;
  std::unique_ptr<vellmar::testing::RoomServer> room_;
  std::filesystem::path root_;
};

TEST_F(LiveSession, AViewerGoesTheWholeRoad) {
  x11::Xvfb display(640, 480);
  auto host = streamer(display);
  Events events{*host, {}};
  const Value* ready = events.wait("ready", 30s);
  ASSERT_NE(ready, nullptr) << events.transcript() << log();
  EXPECT_EQ(ready->get("displays")->as_u64(), 1u);

  auto v = viewer("v1");
  const Value* joined = events.wait("viewer_joined", 40s);
  ASSERT_NE(joined, nullptr) << events.transcript() << log();
  EXPECT_EQ(joined->get("codec")->as_string(), "h264");
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");

  std::string report_line;
  for (int i = 0; i < 100 && report_line.empty(); ++i) {
    pollfd p{v->out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0)
      for (auto& l : v->read_lines()) report_line = l;
  }
  auto report = common::json::parse(report_line);
  ASSERT_TRUE(report.ok()) << report_line;
  EXPECT_TRUE(report->get("error")->is_null()) << report_line;
  EXPECT_TRUE(report->get("macOk")->as_bool()) << report_line;
  EXPECT_EQ(report->get("hello")->get("codec")->as_string(), "h264") << report_line;
  EXPECT_FALSE(report->get("leaseOk")->is_null()) << report_line;
  EXPECT_TRUE(report->get("pong")->as_bool()) << report_line;
  EXPECT_GE(*report->get("frames")->as_u64(), 10u) << report_line;
  EXPECT_GE(*report->get("meta")->as_u64(), 10u) << report_line;
  EXPECT_TRUE(report->get("firstKey")->as_bool()) << report_line;

  // The viewer's pointer move reached the X server: (0.25, 0.75) of 640×480.
  Display* dpy = XOpenDisplay(display.display().c_str());
  ASSERT_NE(dpy, nullptr);
  Window root_w, child_w;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_w, &child_w, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  EXPECT_NEAR(rx, 160, 1);
  EXPECT_NEAR(ry, 359, 1);

  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.wait("exiting", 20s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  EXPECT_EQ(exiting->get("reason")->as_string(), "kill");
}

TEST_F(LiveSession, TheRoomRefusingTheHostToken) {
  // 401 with an authentication code ends at once; 403 is retried like any failure.
  struct Case {
    int status;
    std::size_t attempts;
    const char* line;
  };
  for (const Case c : {Case{401, 1, "kavro: the room refused this bundle (TokenExpired)"},
                       Case{403, 5, "kavro: dial attempt 5 failed"}}) {
    ASSERT_TRUE(room_->command(R"({"op":"handshake","status":)" + std::to_string(c.status) +
                               R"(,"headers":[["x-kavro-error","token_expired"]]})"));
    x11::Xvfb display(320, 240);
    auto host = streamer(display);
    Events events{*host, {}};
    const Value* exiting = events.wait("exiting", 60s);
    ASSERT_NE(exiting, nullptr) << events.transcript() << log();
    EXPECT_EQ(exiting->get("code")->as_u64(), 14u) << c.status;
    EXPECT_EQ(exiting->get("reason")->as_string(), "error");
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    std::size_t refused = 0;
    while (room_->wait_event("refused", 100ms)) ++refused;
    EXPECT_EQ(refused, c.attempts) << c.status;
    std::filesystem::remove_all(root_ / "logs");
  }
}

TEST_F(LiveSession, ASecondViewerTooSoonIsRefused) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 30s), nullptr) << events.transcript() << log();
  auto first = viewer("v1");
  auto second = viewer("v2");
  const Value* refused = events.wait("host_event", 40s);
  ASSERT_NE(refused, nullptr) << events.transcript() << log();
  EXPECT_EQ(refused->get("kind")->as_string(), "join_refused");
  EXPECT_EQ(refused->get("reason")->as_string(), "join_too_soon");
  ASSERT_NE(events.wait("viewer_left", 60s), nullptr) << events.transcript() << log();
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

// The viewer's last line, its report.
Value report_of(rtc_interop::Child& v) {
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    pollfd p{v.out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0)
      for (auto& l : v.read_lines()) line = l;
  }
  auto r = common::json::parse(line);
  return r ? std::move(*r) : Value();
}

TEST_F(LiveSession, LeasesThatAreRefused) {
  // A token bound to another DTLS fingerprint, and a good token sent again: each ends the
  // viewer with "lease_expired" after its denial.
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 30s), nullptr) << events.transcript() << log();
  struct Case {
    const char* viewer;
    const char* mode;
    const char* kind;
    const char* reason;
  };
  std::size_t n = 0;
  for (const Case c : {Case{"w1", "wrong-fp", "fp_mismatch", "fp_mismatch"},
                       Case{"w2", "replay", "jwt_rejected", "jti_replayed"}}) {
    if (n++ > 0) std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
    auto v = viewer(c.viewer, c.mode);
    const Value* left = events.wait("viewer_left", 60s, n);
    ASSERT_NE(left, nullptr) << events.transcript() << log();
    EXPECT_EQ(left->get("viewer")->as_string(), c.viewer);
    EXPECT_EQ(left->get("reason")->as_string(), "lease_expired");
    const Value* denied = events.wait("host_event", 5s, n);
    ASSERT_NE(denied, nullptr) << events.transcript();
    EXPECT_EQ(denied->get("kind")->as_string(), c.kind);
    EXPECT_EQ(denied->get("reason")->as_string(), c.reason);
    Value r = report_of(*v);
    const Value* bye = r.get("byeReason");
    EXPECT_TRUE(bye && bye->is_string() && bye->as_string() == "lease_expired") << common::json::write(r);
    EXPECT_TRUE(r.get("error") && r.get("error")->is_null()) << common::json::write(r);
  }
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 20s), nullptr) << events.transcript() << log();
}

}  // namespace
