// A whole session watched from headless Chromium: vellmar-kavro under Xvfb, the loopback room
// of testing/room, and the viewer page of testing/viewer-page driven by
// testing/browser/session_viewer.js, page server and browser in a network namespace of their
// own (the page reaches the room over the namespace's link).
#include <poll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bundle/fixture.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
#include "transport/rtc/peer_harness.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"
#include <X11/Xutil.h>

using namespace std::chrono_literals;
namespace netns = vellmar::testing::netns;
namespace x11 = vellmar::testing::x11;
using common::json::Value;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One JSON object a line from a child, kept as they come.
struct Lines {
  rtc_interop::Child& child;
  std::vector<Value> got;
  // The first line for which `match` holds; nullptr on time-out or end of output.
  template <class F>
  const Value* wait(F match, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < got.size(); ++seen)
        if (match(got[seen])) return &got[seen];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.eof()) return nullptr;
      pollfd p{child.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      for (auto& l : child.read_lines())
        if (auto v = common::json::parse(l)) got.push_back(std::move(*v));
    }
  }
  const Value* type(std::string_view t, std::chrono::milliseconds limit) {
    return wait([&](const Value& v) { return v.get("type") && v.get("type")->as_string() == t; }, limit);
  }
  std::string transcript() const {
    std::string out;
    for (const auto& v : got) out += common::json::write(v) + "\n";
    return out;
  }
};

// Sends a driver command and waits for its answer ("done", "report"); an error or no answer
// fails the assertion. `answer` points at the answer afterwards.
::testing::AssertionResult command(rtc_interop::Child& driver, Lines& lines, const std::string& body, int id,
                                   std::chrono::milliseconds limit, const Value** answer = nullptr) {
  driver.write_line("{" + body + ",\"id\":" + std::to_string(id) + "}");
  const Value* a = lines.wait(
      [&](const Value& v) { return v.get("id") && v.get("id")->as_u64() && *v.get("id")->as_u64() == unsigned(id); },
      limit);
  if (!a) return ::testing::AssertionFailure() << "no answer to " << body << "\n" << lines.transcript();
  if (a->get("type")->as_string() == "error")
    return ::testing::AssertionFailure() << body << ": " << common::json::write(*a);
  if (answer) *answer = a;
  return ::testing::AssertionSuccess();
}

// A window of the test's display that has the keyboard focus and collects what is typed.
class Typist {
 public:
  explicit Typist(const x11::Xvfb& display) : d_(XOpenDisplay(display.display().c_str())) {
    if (!d_) throw std::runtime_error("no display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 300, 20, 200, 40, 0, 0, 0xffffff);
    XSelectInput(d_, w_, KeyPressMask | StructureNotifyMask);
    XMapRaised(d_, w_);
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~Typist() { XCloseDisplay(d_); }
  // The text typed so far.
  const std::string& text() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      char buf[8];
      if (e.type == KeyPress) typed_.append(buf, std::size_t(XLookupString(&e.xkey, buf, sizeof buf, nullptr, nullptr)));
    }
    return typed_;
  }

 private:
  Display* d_;
  Window w_;
  std::string typed_;
};

std::pair<int, int> pointer_of(const x11::Xvfb& display) {
  Display* dpy = XOpenDisplay(display.display().c_str());
  Window root_w, child_w;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  if (dpy) {
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root_w, &child_w, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
  }
  return {rx, ry};
}

TEST(ChromiumSession, TheViewerPageGoesTheWholeRoad) {
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  const std::string src = env("VELLMAR_SOURCE_DIR");
  if (::access((src + "/testing/browser/node_modules/playwright-core").c_str(), F_OK) != 0)
    GTEST_SKIP() << "playwright-core is not installed (scripts/setup runs npm ci in testing/browser)";
  netns::Lab lab;
  netns::Namespace& ns = lab.add("chromium");
  netns::Link link = lab.link_host(ns, "203.0.113.1/24", "203.0.113.2/24");
  // Chromium offers a host candidate only on the interface of its default route.
  ns.default_route(link.a.address());
  vellmar::testing::RoomOptions o;
  o.host = link.a.address();
  o.sid = "sess-1";
  vellmar::testing::RoomServer room(o);
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-chromium-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};
  auto log = [&] {
    std::ifstream f(root / "logs" / "kavro" / "kavro.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  x11::Xvfb display(640, 480);
  const std::string room_url = room.url("/v1/room/site_a/mac-01");
  rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                           env("VELLMAR_BIN_DIR") + "/vellmar-kavro", "run"});
  Value b = fixture::bundle_value();
  fixture::put(b, "signalUrl", Value(room_url));
  fixture::put(b, "iceServers", Value::array());
  host.write_line(common::json::write(b));
  Lines events{host, {}};
  ASSERT_NE(events.type("ready", 30s), nullptr) << events.transcript() << log();

  // The page server holds the viewer-side secrets: the fixture's session key and signer seed.
  rtc_interop::Child pages(ns.wrap({env("VELLMAR_PYTHON"), src + "/testing/viewer-page/serve.py"}));
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "07";
  pages.write_line(R"({"room":")" + room_url + R"(","sid":"sess-1","site":"site_a","machine":"mac-01",)" +
                   R"("sessionKey":")" + fixture::kSessionKey + R"(","seed":")" + seed +
                   R"(","now":1700000000,"ctl":true,"iceServers":[],"timecode":null})");
  Lines served{pages, {}};
  const Value* ready = served.wait([](const Value& v) { return v.get("url") != nullptr; }, 20s);
  ASSERT_NE(ready, nullptr);

  Typist typist(display);
  rtc_interop::Child driver(ns.wrap(
      {"/usr/bin/node", src + "/testing/browser/session_viewer.js", ready->get("url")->as_string(), "--viewer", "v1"}));
  Lines page{driver, {}};
  ASSERT_TRUE(command(driver, page, R"("type":"wait","state":"live","ms":60000)", 1, 70s)) << events.transcript();
  const Value* joined = events.type("viewer_joined", 10s);
  ASSERT_NE(joined, nullptr) << events.transcript();
  EXPECT_EQ(joined->get("viewer")->as_string(), "v1");
  ASSERT_TRUE(command(driver, page, R"("type":"wait","frames":20,"ms":40000)", 2, 50s));

  // A real mouse move over the picture and real key presses, through the page's handlers.
  ASSERT_TRUE(command(driver, page, R"("type":"move","x":0.25,"y":0.75)", 3, 20s));
  ASSERT_TRUE(command(driver, page, R"("type":"type","text":"kavro")", 4, 30s));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (typist.text() != "kavro" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(typist.text(), "kavro");
  auto [px, py] = pointer_of(display);
  EXPECT_NEAR(px, 160, 2);
  EXPECT_NEAR(py, 359, 2);

  // Pings go out every second.
  until = std::chrono::steady_clock::now() + 20s;
  const Value* report = nullptr;
  for (int id = 100; std::chrono::steady_clock::now() < until; ++id) {
    ASSERT_TRUE(command(driver, page, R"("type":"report")", id, 20s, &report));
    if (*report->get("pongs")->as_u64() >= 1) break;
    std::this_thread::sleep_for(200ms);
  }
  const Value& r = *report;
  EXPECT_TRUE(r.get("error")->is_null()) << common::json::write(r);
  EXPECT_TRUE(r.get("macOk")->as_bool());
  EXPECT_EQ(r.get("hello")->get("codec")->as_string(), "h264");
  EXPECT_EQ(r.get("hello")->get("width")->as_u64(), 640u);
  EXPECT_GE(*r.get("leaseOk")->as_u64(), 1u);
  EXPECT_GE(*r.get("keyFramesDecoded")->as_u64(), 1u);
  EXPECT_GE(*r.get("framesDecoded")->as_u64(), 20u);
  EXPECT_TRUE(r.get("firstMetaKey")->as_bool());
  EXPECT_GE(*r.get("meta")->as_u64(), 20u);
  EXPECT_GE(*r.get("inputSent")->as_u64(), 11u);  // the move and ten key events

  ASSERT_TRUE(command(driver, page, R"("type":"bye")", 200, 10s));
  const Value* left = events.type("viewer_left", 30s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  driver.write_line(R"({"type":"finish"})");

  host.write_line(R"({"type":"kill"})");
  const Value* exiting = events.type("exiting", 20s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  EXPECT_EQ(exiting->get("reason")->as_string(), "kill");
}

}  // namespace
