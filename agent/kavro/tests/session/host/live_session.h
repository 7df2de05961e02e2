// Whole sessions against real peers: vellmar-kavro under Xvfb with the loopback room of
// testing/room and aiortc viewers (testing/session/room_viewer.py) in network namespaces of
// their own. Shared by the end-to-end session tests.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "bundle/fixture.h"
#include "live_events.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
#include "transport/rtc/peer_harness.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

namespace live_session {

using namespace std::chrono_literals;
namespace netns = vellmar::testing::netns;
namespace x11 = vellmar::testing::x11;
using common::json::Value;

// The viewer's last line, its report, into `report`. A failure says what was waited for when
// none came within `limit` or the viewer's output ended without one: read it with
// ASSERT_TRUE, as nothing of a report that never came can be checked.
inline ::testing::AssertionResult report_of(rtc_interop::Child& v, Value& report,
                                            std::chrono::milliseconds limit = 30s) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (line.empty() && std::chrono::steady_clock::now() < end) {
    pollfd p{v.out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0)
      for (auto& l : v.read_lines()) line = l;
    if (line.empty() && v.eof()) break;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (line.empty())
    return ::testing::AssertionFailure() << "no report from the viewer "
                                         << (v.eof() ? "before its output ended" : "within " + std::to_string(waited) + " s");
  auto r = common::json::parse(line);
  if (!r || !r->is_object())
    return ::testing::AssertionFailure() << "the viewer's last line is no report: " << line;
  report = std::move(*r);
  return ::testing::AssertionSuccess();
}

// One viewer namespace linked to the host over 203.0.113.0/24, the room on the host side.
class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_ = std::make_unique<netns::Lab>();
    ns_ = &lab_->add("viewer");
    link_ = lab_->link_host(*ns_, "203.0.113.1/24", "203.0.113.2/24");
    start_room(link_.a.address());
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The room on `host` and the streamer's data root.
  void start_room(const std::string& host) {
    vellmar::testing::RoomOptions o;
    o.host = host;
    o.sid = "sess-1";
    room_ = std::make_unique<vellmar::testing::RoomServer>(o);
    root_ = std::filesystem::temp_directory_path() /
            ("vellmar-session-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }

  std::string room_path() const { return "/v1/room/site_a/mac-01"; }

  // The streamer with the fixture bundle (no ICE servers) after `edit`.
  std::unique_ptr<rtc_interop::Child> streamer(const x11::Xvfb& display,
                                               const std::function<void(Value&)>& edit = {}) {
    auto child = std::make_unique<rtc_interop::Child>(std::vector<std::string>{
        "/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root_.string(),
        "VELLMAR_KAVRO_LOG=" + log_level_, env("VELLMAR_BIN_DIR") + "/vellmar-kavro", "run"});
    Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", Value(room_->url(room_path())));
    fixture::put(b, "iceServers", Value::array());
    if (edit) edit(b);
    bundle_now_ = *b.get("now")->as_i64();
    started_ = std::chrono::steady_clock::now();
    child->write_line(common::json::write(b));
    return child;
  }

  // The streamer's clock now, in whole seconds: the bundle's "now" moved on by the time since
  // the streamer was started (at least the session's own time, which starts later), so that a
  // viewer joining late on a loaded machine mints a token the session has not yet seen expire.
  std::int64_t clock_now() const {
    return bundle_now_ + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  }

  // A viewer in the viewer namespace; `extra` are further room_viewer.py options.
  std::unique_ptr<rtc_interop::Child> viewer(const std::string& id, const std::string& lease = "good",
                                             const std::vector<std::string>& extra = {}) {
    std::string url = room_->url(room_path()) + "?role=viewer&viewer=" + id;
    std::vector<std::string> argv = {env("VELLMAR_PYTHON"),
                                     env("VELLMAR_SOURCE_DIR") + "/testing/session/room_viewer.py",
                                     "--url", url, "--viewer", id, "--sid", "sess-1", "--site", "site_a",
                                     "--machine", "mac-01", "--session-key", fixture::kSessionKey, "--seed",
                                     seed_hex(), "--now", std::to_string(clock_now()), "--lease", lease};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<rtc_interop::Child>(ns_->wrap(argv));
  }

  // testing/session/media_viewer.py in the viewer's namespace, joining as `id`.
  std::unique_ptr<rtc_interop::Child> media_viewer(const std::string& id) {
    return std::make_unique<rtc_interop::Child>(ns_->wrap(
        {env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/session/media_viewer.py", "--url",
         room_->url(room_path()) + "?role=viewer&viewer=" + id, "--viewer", id, "--sid", "sess-1", "--site", "site_a",
         "--machine", "mac-01", "--session-key", fixture::kSessionKey, "--seed", live_session::seed_hex(), "--now",
         std::to_string(clock_now())}));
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
  std::string log_level_;  // the streamer's VELLMAR_KAVRO_LOG ("debug", "trace"; empty: info)
  std::int64_t bundle_now_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// How many of `held_keys` are down on the server, and one more when button 1 is.
inline int down(Display* d, std::span<const KeyCode> held_keys) {
  char map[32];
  XQueryKeymap(d, map);
  int n = 0;
  for (KeyCode k : held_keys) n += (map[k / 8] >> (k % 8)) & 1;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return n + ((mask & Button1Mask) ? 1 : 0);
}

// Waits until `want` of them are down, at most the general minute.
inline bool until_down(Display* d, std::span<const KeyCode> held_keys, int want) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (down(d, held_keys) != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return down(d, held_keys) == want;
}

}  // namespace live_session
