// A whole live session for end-to-end tests: `vellmar-kavro run` with the loopback room of
// testing/room, a viewer script of testing/session in a network namespace of its own, and
// line readers for both sides. Include testing/x11/xvfb.h after this header.
#pragma once

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bundle/fixture.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
#include "transport/rtc/peer_harness.h"

namespace media_session {

using common::json::Value;
using namespace std::chrono_literals;

// The fixture signer's seed (32 bytes of 7) in hex, for the viewer's own tokens.
inline std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "07";
  return s;
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string str(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A child's JSON lines, read as they come and all kept.
struct Lines {
  rtc_interop::Child& child;
  std::vector<Value> lines;

  // The first kept line that `match` accepts, waiting for more up to `limit`; nullptr on
  // time-out or when the child's output ended.
  const Value* wait(const std::function<bool(const Value&)>& match, std::chrono::milliseconds limit,
                    std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) return &lines[i];
      from = lines.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.eof()) return nullptr;
      pollfd p{child.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      for (auto& l : child.read_lines())
        if (auto v = common::json::parse(l)) lines.push_back(std::move(*v));
    }
  }
  // The first line of that "type" after the first `from` lines.
  const Value* type(std::string_view t, std::chrono::milliseconds limit, std::size_t from = 0) {
    return wait([&](const Value& v) { return str(v, "type") == t; }, limit, from);
  }
  std::string transcript() const {
    std::string out;
    for (const auto& v : lines) out += common::json::write(v) + "\n";
    return out;
  }
};

// The room on a veth link to the viewer's namespace, and a data root in a temporary folder.
class Fixture : public ::testing::Test {
 protected:
  static constexpr const char* kSid = "sess-1";

  void SetUp() override {
    std::string why;
    if (!vellmar::testing::netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    lab_ = std::make_unique<vellmar::testing::netns::Lab>();
    ns_ = &lab_->add("viewer");
    link_ = lab_->link_host(*ns_, "203.0.113.1/24", "203.0.113.2/24");
    vellmar::testing::RoomOptions o;
    o.host = link_.a.address();
    o.sid = kSid;
    room_ = std::make_unique<vellmar::testing::RoomServer>(o);
    root_ = std::filesystem::temp_directory_path() / ("vellmar-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string room_path() const { return "/v1/room/site_a/mac-01"; }

  // The streamer on that X display, with the fixture bundle pointed at the room.
  std::unique_ptr<rtc_interop::Child> streamer(const std::string& display) {
    auto child = std::make_unique<rtc_interop::Child>(std::vector<std::string>{
        "/usr/bin/env", "DISPLAY=" + display, "VELLMAR_DATA_ROOT=" + root_.string(),
        env("VELLMAR_BIN_DIR") + "/vellmar-kavro", "run"});
    Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", Value(room_->url(room_path())));
    fixture::put(b, "iceServers", Value::array());
    child->write_line(common::json::write(b));
    return child;
  }

  // A viewer script of testing/session in the viewer's namespace, with what every one of
  // them needs to join and lease, then `extra`.
  std::unique_ptr<rtc_interop::Child> viewer(const std::string& script, const std::string& id,
                                             std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {env("VELLMAR_PYTHON"),
                                     env("VELLMAR_SOURCE_DIR") + "/testing/session/" + script,
                                     "--url", room_->url(room_path()) + "?role=viewer&viewer=" + id,
                                     "--viewer", id, "--sid", kSid, "--site", "site_a", "--machine", "mac-01",
                                     "--session-key", fixture::kSessionKey, "--seed", seed_hex(),
                                     "--now", "1700000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<rtc_interop::Child>(ns_->wrap(argv));
  }

  std::string log() const {
    std::ifstream f(root_ / "logs" / "kavro" / "kavro.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<vellmar::testing::netns::Lab> lab_;
  vellmar::testing::netns::Namespace* ns_ = nullptr;
  vellmar::testing::netns::Link link_;
  std::unique_ptr<vellmar::testing::RoomServer> room_;
  std::filesystem::path root_;
};

}  // namespace media_session
