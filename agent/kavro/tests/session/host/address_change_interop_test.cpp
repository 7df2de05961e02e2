// A machine without a default route whose address changes under a running session: the next
// viewer's peer binds the address the machine has now. The streamer and its room live in a
// namespace of their own; aiortc viewers reach it from behind a router that masquerades them,
// so their offers name no address the machine can route to and the peer binds the machine's
// own address.
#include "live_session.h"

using namespace live_session;

namespace {

constexpr auto kStartUp = 90s;  // encoder probes and capture open, under the sanitizers on a busy machine

// A line of the streamer's log.
bool logged(const std::filesystem::path& root, const std::string& text) {
  std::ifstream f(root / "logs" / "kavro" / "kavro.log");
  return std::string(std::istreambuf_iterator<char>(f), {}).find(text) != std::string::npos;
}

TEST(AddressChange, ANewViewerAfterTheMachinesAddressChangedGetsAPeer) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  netns::Lab lab;
  auto& machine = lab.add("chg-host");
  auto& router = lab.add("chg-router");
  auto& outside = lab.add("chg-viewer");
  const netns::Link lan = lab.link(machine, "198.51.100.2/24", router, "198.51.100.1/24");
  const netns::Link wan = lab.link(outside, "203.0.113.2/24", router, "203.0.113.1/24");
  router.enable_forwarding();
  router.masquerade(lan.b.interface);
  outside.default_route(wan.b.address());

  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("vellmar-address-change-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};

  // The room beside the streamer, on every address of the machine's namespace.
  rtc_interop::Child room(machine.wrap({env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/room/room_server.py",
                                        "--host", "0.0.0.0", "--sid", "sess-1"}));
  Events room_lines{room, {}};
  const Value* ready = room_lines.wait_for([](const Value& v) { return v.get("event") != nullptr; }, 60s);
  ASSERT_NE(ready, nullptr) << "the room did not start";
  const std::string port = std::to_string(*ready->get("port")->as_u64());
  const std::string path = "/v1/room/site_a/mac-01";

  x11::Xvfb display(320, 240);
  Value b = fixture::bundle_value();
  fixture::put(b, "signalUrl", Value("ws://127.0.0.1:" + port + path));
  fixture::put(b, "iceServers", Value::array());
  rtc_interop::Child host(machine.wrap({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                                        env("VELLMAR_BIN_DIR") + "/vellmar-kavro", "run"}));
  host.write_line(common::json::write(b));
  Events events{host, {}};
  auto log = [&] {
    std::ifstream f(root / "logs" / "kavro" / "kavro.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();

  auto viewer = [&](const std::string& id, const std::string& room_address) {
    const std::string url = "ws://" + room_address + ":" + port + path + "?role=viewer&viewer=" + id;
    return std::make_unique<rtc_interop::Child>(outside.wrap(
        {env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/session/room_viewer.py", "--url", url, "--viewer", id,
         "--sid", "sess-1", "--site", "site_a", "--machine", "mac-01", "--session-key", fixture::kSessionKey, "--seed",
         seed_hex(), "--now", "1700000000", "--lease", "good", "--frames", "5"}));
  };
  auto watched = [](const Value& r) {
    return r.get("error") && r.get("error")->is_null() && r.get("frames") && *r.get("frames")->as_u64() >= 5u;
  };

  auto first = viewer("v1", "198.51.100.2");
  Value r1;
  ASSERT_TRUE(report_of(*first, r1, 60s)) << events.transcript() << log();
  ASSERT_TRUE(watched(r1)) << common::json::write(r1) << events.transcript() << log();
  ASSERT_NE(events.wait("viewer_left", 60s), nullptr) << events.transcript() << log();
  EXPECT_TRUE(logged(root, "kavro: viewer v1 peer binds 198.51.100.2")) << log();

  // The network changes: the machine's address moves, as a new lease from a DHCP server would.
  machine.must({"ip", "addr", "del", lan.a.cidr, "dev", lan.a.interface});
  machine.must({"ip", "addr", "add", "198.51.100.4/24", "dev", lan.a.interface});

  auto second = viewer("v2", "198.51.100.4");
  Value r2;
  ASSERT_TRUE(report_of(*second, r2, 60s)) << events.transcript() << log();
  EXPECT_TRUE(watched(r2)) << common::json::write(r2) << events.transcript() << log();
  EXPECT_TRUE(logged(root, "kavro: viewer v2 peer binds 198.51.100.4")) << log();
  EXPECT_NE(events.wait("viewer_joined", 60s, 2), nullptr) << events.transcript() << log();

  host.write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

}  // namespace
