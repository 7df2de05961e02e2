// Whole sessions watched from headless Chromium: vellmar-kavro under Xvfb, the loopback room
// of testing/room, and the viewer page of testing/viewer-page driven by
// testing/browser/session_viewer.js, page server and browser in a network namespace of their
// own (the page reaches the room over the namespace's link). One goes the whole road alone;
// one restarts ICE while an aiortc viewer streams beside it; one is asked by the streamer to
// restart after its link went down and comes back through that restart.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "live_session.h"
#include "testing/setup/setup.h"
#include "testing/turn/coturn.h"
// After the Xlib headers that live_session.h ends with.
#include <X11/Xutil.h>

using namespace std::chrono_literals;
namespace netns = vellmar::testing::netns;
namespace x11 = vellmar::testing::x11;
using common::json::Value;
using live_session::env;
using Lines = live_session::Events;

namespace {

// Sends a driver command and waits for its answer ("done", "report", "restarted"); an error or
// no answer fails the assertion. `answer` points at the answer afterwards. The general minute
// is the limit for what a busy machine delivers late; a command that itself waits a minute in
// the page ("ms":60000) has ten seconds more.
::testing::AssertionResult command(rtc_interop::Child& driver, Lines& lines, const std::string& body, int id,
                                   std::chrono::milliseconds limit, const Value** answer = nullptr) {
  driver.write_line("{" + body + ",\"id\":" + std::to_string(id) + "}");
  const Value* a = lines.wait_for(
      [&](const Value& v) { return v.get("id") && v.get("id")->as_u64() && *v.get("id")->as_u64() == unsigned(id); },
      limit);
  if (!a) return ::testing::AssertionFailure() << "no answer to " << body << "\n" << lines.transcript();
  if (a->get("type")->as_string() == "error")
    return ::testing::AssertionFailure() << body << ": " << common::json::write(*a);
  if (answer) *answer = a;
  return ::testing::AssertionSuccess();
}

// Reports are asked with ids from here on, one a report, beyond the tests' fixed command ids.
int next_report_id = 1000;

// Reads the page's reports until `until` holds for one or `limit` ran out; `report` is the
// last one read.
::testing::AssertionResult report_until(rtc_interop::Child& driver, Lines& page,
                                        std::chrono::milliseconds limit, const Value*& report,
                                        const std::function<bool(const Value&)>& until) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto read = command(driver, page, R"("type":"report")", next_report_id++, 60s, &report); !read) return read;
    if (until(*report)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > end)
      return ::testing::AssertionFailure() << "the page's reports never got there: " << common::json::write(*report);
    std::this_thread::sleep_for(200ms);
  }
}

// Waits until the page's working pair is one of its credentials `ufrag` and ten more frames
// were decoded since it was; `report` is the last report read.
::testing::AssertionResult decodes_on(rtc_interop::Child& driver, Lines& page, const std::string& ufrag,
                                      const Value*& report) {
  std::optional<std::uint64_t> decoded_on_new;
  return report_until(driver, page, 60s, report, [&](const Value& r) {
    const Value* path = r.get("pathUfrag");
    const auto decoded = *r.get("framesDecoded")->as_u64();
    if (!decoded_on_new && path && path->is_string() && path->as_string() == ufrag) decoded_on_new = decoded;
    return decoded_on_new && decoded >= *decoded_on_new + 10;
  });
}

// Waits until the page has had its `n`-th answer applied and returns the ufrag of the offer it
// answered ("" when none came).
std::string answered(rtc_interop::Child& driver, Lines& page, std::uint64_t n, const Value*& report) {
  if (!report_until(driver, page, 60s, report, [&](const Value& r) { return *r.get("answers")->as_u64() >= n; }))
    return "";
  return report->get("iceUfrag")->as_string();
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

// The viewer namespace of a live session with a default route (Chromium offers a host
// candidate only on the interface of its default route), the page server and the browser.
class ChromiumSession : public live_session::LiveSession {
 protected:
  void SetUp() override {
    LiveSession::SetUp();
    if (IsSkipped()) return;
    namespace setup = vellmar::testing::setup;
    if (auto missing = setup::missing(setup::kBrowserDriver); !missing.empty()) GTEST_FAIL() << missing;
    ns_->default_route(link_.a.address());
  }

  // The page server holds the viewer-side secrets: the fixture's session key and signer seed.
  // `ice` is the page's ICE settings ("iceServers" and "relayOnly" members); `here` runs it on
  // this machine instead of the viewer namespace. Returns the page's address ("" when the
  // server did not come up).
  std::string serve_pages(const std::string& ice = R"("iceServers":[])", bool here = false) {
    std::vector<std::string> argv = {env("VELLMAR_PYTHON"), env("VELLMAR_SOURCE_DIR") + "/testing/viewer-page/serve.py"};
    pages_ = std::make_unique<rtc_interop::Child>(here ? argv : ns_->wrap(argv));
    pages_->write_line(R"({"room":")" + room_->url(room_path()) +
                       R"(","sid":"sess-1","site":"site_a","machine":"mac-01","sessionKey":")" +
                       fixture::kSessionKey + R"(","seed":")" + live_session::seed_hex() +
                       R"(","now":)" + std::to_string(clock_now()) + R"(,"ctl":true,)" + ice + R"(,"timecode":null})");
    Lines served{*pages_, {}};
    const Value* ready = served.wait_for([](const Value& v) { return v.get("url") != nullptr; }, 60s);
    return ready ? ready->get("url")->as_string() : "";
  }

  // Headless Chromium on the page as viewer `id`, driven line by line; `here` as above.
  std::unique_ptr<rtc_interop::Child> browser(const std::string& url, const std::string& id, bool here = false) {
    std::vector<std::string> argv = {"/usr/bin/node", env("VELLMAR_SOURCE_DIR") + "/testing/browser/session_viewer.js",
                                     url, "--viewer", id};
    return std::make_unique<rtc_interop::Child>(here ? argv : ns_->wrap(argv));
  }

  // A page served from the viewer namespace as viewer `id`, live and past ten decoded frames,
  // with the ICE credentials of its first offer.
  struct LivePage {
    std::unique_ptr<rtc_interop::Child> driver;
    Lines lines;
    std::string first_ufrag;
  };
  ::testing::AssertionResult open_live_page(const std::string& id, std::unique_ptr<LivePage>& out) {
    const std::string url = serve_pages();
    if (url.empty()) return ::testing::AssertionFailure() << "the page server did not come up";
    auto driver = browser(url, id);
    rtc_interop::Child& child = *driver;
    out.reset(new LivePage{std::move(driver), Lines{child, {}}, {}});
    rtc_interop::Child& d = *out->driver;
    if (auto r = command(d, out->lines, R"("type":"wait","state":"live","ms":60000)", 1, 70s); !r) return r;
    if (auto r = command(d, out->lines, R"("type":"wait","frames":10,"ms":60000)", 2, 70s); !r) return r;
    const Value* report = nullptr;
    if (auto r = command(d, out->lines, R"("type":"report")", 3, 60s, &report); !r) return r;
    out->first_ufrag = report->get("iceUfrag")->as_string();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<rtc_interop::Child> pages_;
};

// The streamer's start-up (encoder probes, capture open) under the sanitizers on a busy
// 2-core machine.
constexpr auto kStartUp = 90s;

TEST_F(ChromiumSession, TheViewerPageGoesTheWholeRoad) {
  x11::Xvfb display(640, 480);
  auto host_child = streamer(display);
  rtc_interop::Child& host = *host_child;
  Lines events{host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  const std::string url = serve_pages();
  ASSERT_FALSE(url.empty());

  Typist typist(display);
  auto driver_child = browser(url, "v1");
  rtc_interop::Child& driver = *driver_child;
  Lines page{driver, {}};
  ASSERT_TRUE(command(driver, page, R"("type":"wait","state":"live","ms":60000)", 1, 70s)) << events.transcript();
  const Value* joined = events.wait("viewer_joined", 60s);
  ASSERT_NE(joined, nullptr) << events.transcript();
  EXPECT_EQ(joined->get("viewer")->as_string(), "v1");
  ASSERT_TRUE(command(driver, page, R"("type":"wait","frames":20,"ms":60000)", 2, 70s));

  // A real mouse move over the picture and real key presses, through the page's handlers.
  ASSERT_TRUE(command(driver, page, R"("type":"move","x":0.25,"y":0.75)", 3, 60s));
  ASSERT_TRUE(command(driver, page, R"("type":"type","text":"kavro")", 4, 60s));
  auto until = std::chrono::steady_clock::now() + 60s;
  while (typist.text() != "kavro" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(typist.text(), "kavro");
  auto [px, py] = pointer_of(display);
  EXPECT_NEAR(px, 160, 2);
  EXPECT_NEAR(py, 359, 2);

  // Pings go out every second; the decoder counts come from the page's stats, read every
  // half second (later on a loaded machine).
  const Value* report = nullptr;
  ASSERT_TRUE(report_until(driver, page, 60s, report, [](const Value& v) {
    return *v.get("pongs")->as_u64() >= 1 && *v.get("framesDecoded")->as_u64() >= 20u;
  })) << events.transcript() << log();
  const Value& r = *report;
  EXPECT_TRUE(r.get("error")->is_null()) << common::json::write(r);
  EXPECT_TRUE(r.get("macOk")->as_bool());
  const Value* hello = r.get("hello");
  ASSERT_TRUE(hello && hello->is_object()) << "no hello from the host\n" << common::json::write(r);
  EXPECT_EQ(hello->get("codec")->as_string(), "h264");
  EXPECT_EQ(hello->get("width")->as_u64(), 640u);
  EXPECT_GE(*r.get("leaseOk")->as_u64(), 1u);
  EXPECT_GE(*r.get("keyFramesDecoded")->as_u64(), 1u);
  EXPECT_GE(*r.get("framesDecoded")->as_u64(), 20u);
  EXPECT_TRUE(r.get("firstMetaKey")->as_bool());
  EXPECT_GE(*r.get("meta")->as_u64(), 20u);
  EXPECT_GE(*r.get("inputSent")->as_u64(), 11u);  // the move and ten key events

  ASSERT_TRUE(command(driver, page, R"("type":"bye")", 200, 60s));
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  driver.write_line(R"({"type":"finish"})");

  host.write_line(R"({"type":"kill"})");
  const Value* exiting = events.wait("exiting", 60s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  EXPECT_EQ(exiting->get("reason")->as_string(), "kill");
  // Every record the page wrote was read: a refused one (a "stats" short of a member, say)
  // is only logged.
  EXPECT_EQ(log().find("malformed"), std::string::npos) << log();
}

// Seconds on CLOCK_MONOTONIC, the clock of the aiortc viewer's progress lines.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A viewer's progress lines as (at, since the line before), from the second line on.
using Gaps = std::vector<std::pair<double, double>>;

// The gaps after `from` that stall against the viewer's usual pace before it: the median of
// its gaps up to then, so that one early stall (another viewer's join) raises no bar for a
// later one. A machine that slows the viewer stretches its usual gaps as much as those after.
Gaps stalls_after(const Gaps& gaps, double from) {
  std::vector<double> usual;
  for (auto [at, gap] : gaps)
    if (at <= from) usual.push_back(gap);
  double median = 0;
  if (!usual.empty()) {
    std::nth_element(usual.begin(), usual.begin() + usual.size() / 2, usual.end());
    median = usual[usual.size() / 2];
  }
  const double allowed = std::max(5.0, 3 * median);
  Gaps out;
  for (auto [at, gap] : gaps)
    if (at > from && gap >= allowed) out.emplace_back(at, gap);
  return out;
}

// A viewer at one line a second that stalled 10 s when the other joined: a 29 s stall later is
// still one, and a 4 s gap is not.
TEST(ViewerStalls, AnEarlyStallHidesNoLaterOne) {
  Gaps gaps;
  double at = 0;
  auto line = [&](double gap) { gaps.emplace_back(at += gap, gap); };
  for (int i = 0; i < 5; ++i) line(1);
  line(10);
  for (int i = 0; i < 3; ++i) line(1);
  const double restart = at;
  line(29);
  line(4);
  line(1);
  const Gaps found = stalls_after(gaps, restart);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second, 29);
}

TEST_F(ChromiumSession, AnIceRestartBesideAStreamingViewerIsAnsweredAndDecodesAgain) {
  // An aiortc viewer streams while the page restarts ICE through the room: the re-offer gets a
  // MAC'd answer, the page's working pair moves to its new credentials and frames decode on it
  // again; the other viewer never stops and the session keeps both.
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  auto bound = viewer("v1", "good", {"--frames", "2", "--hold", "150", "--until-told"});
  Lines e1{*bound, {}};
  ASSERT_NE(events.wait("viewer_joined", 60s), nullptr) << events.transcript() << log();
  std::this_thread::sleep_for(2500ms);  // past the room client's join spacing
  std::unique_ptr<LivePage> live;
  ASSERT_TRUE(open_live_page("v2", live)) << events.transcript() << log();
  rtc_interop::Child& driver = *live->driver;
  Lines& page = live->lines;
  const std::string first_ufrag = live->first_ufrag;
  const Value* report = nullptr;
  auto with_both = [](const Value& v) {
    return v.get("type")->as_string() == "status" && v.get("viewers") && v.get("viewers")->as_u64() == 2u;
  };
  std::size_t statuses = 0;
  for (const auto& v : events.lines) statuses += with_both(v);

  const double restart_at = monotonic_now();
  const Value* restarted = nullptr;
  ASSERT_TRUE(command(driver, page, R"("type":"restart-ice","ms":60000)", 4, 70s, &restarted))
      << events.transcript() << log();
  const std::string new_ufrag = restarted->get("ufrag")->as_string();
  EXPECT_NE(new_ufrag, first_ufrag);

  // The working pair moves to the new credentials, then frames decode on it.
  ASSERT_TRUE(decodes_on(driver, page, new_ufrag, report)) << page.transcript() << log();
  const Value& r = *report;
  EXPECT_TRUE(r.get("error")->is_null()) << common::json::write(r);
  EXPECT_TRUE(r.get("macOk")->as_bool()) << common::json::write(r);  // the restart's answer's
  EXPECT_EQ(r.get("answers")->as_u64(), 2u) << common::json::write(r);
  const double page_again_at = monotonic_now();

  // The aiortc viewer decoded throughout and still does; both viewers are in the session.
  ASSERT_NE(e1.wait_for([&](const Value& v) { return v.get("progress") && *v.get("at")->as_f64() > page_again_at; },
                        60s),
            nullptr)
      << e1.transcript() << log();
  // A stall is told from v1's own pace in the same run.
  Gaps gaps;
  double last = 0;
  std::string paced;
  for (const auto& v : e1.lines) {
    if (!v.get("progress") || !v.get("at")) continue;
    const double at = *v.get("at")->as_f64();
    if (last > 0) {
      gaps.emplace_back(at, at - last);
      char one[32];
      std::snprintf(one, sizeof one, " %.2f", at - last);
      paced += one;
    }
    last = at;
  }
  std::fprintf(stderr, "v1's gaps (s), the restart at %.2f s after the first line:%s\n",
               gaps.empty() ? 0.0 : restart_at - (gaps.front().first - gaps.front().second), paced.c_str());
  for (auto [at, gap] : stalls_after(gaps, restart_at - 1))
    ADD_FAILURE() << "v1 stalled " << gap << " s before " << at << "\n" << e1.transcript();
  EXPECT_NE(events.wait_for(with_both, 60s, statuses + 1), nullptr) << events.transcript() << log();
  for (const auto& v : events.lines) EXPECT_NE(v.get("type")->as_string(), "viewer_left") << events.transcript();

  ASSERT_TRUE(command(driver, page, R"("type":"bye")", 200, 60s));
  bound->write_line("leave");
  const Value* r1 = e1.wait_for([](const Value& v) { return v.get("frames") != nullptr; }, 60s);
  ASSERT_NE(r1, nullptr) << e1.transcript();
  EXPECT_TRUE(r1->get("error") && r1->get("error")->is_null()) << common::json::write(*r1);
  for (const char* id : {"v1", "v2"}) {
    const Value* left = events.wait_for(
        [&](const Value& v) { return v.get("type")->as_string() == "viewer_left" && v.get("viewer")->as_string() == id; },
        60s);
    ASSERT_NE(left, nullptr) << id << "\n" << events.transcript() << log();
    EXPECT_EQ(left->get("reason")->as_string(), "bye") << id;
  }
  driver.write_line(R"({"type":"finish"})");
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

// The host's "host-ready" messages to one viewer, counted from the room's record of what
// it was sent.
struct HostReadies {
  vellmar::testing::RoomServer& room;
  std::string viewer;
  unsigned count = 0;
  // Reads the room's record until `n` came or `limit` ran out; returns the count.
  unsigned wait(unsigned n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto recv = room.wait_event("recv", left);
      if (!recv) break;
      const Value* text = recv->get("text");
      if (!text || !text->is_string()) continue;
      auto m = common::json::parse(text->as_string());
      if (m && m->is_object() && m->get("type") && m->get("type")->as_string() == "host-ready" && m->get("to") &&
          m->get("to")->as_string() == viewer)
        ++count;
    }
    return count;
  }
};

TEST_F(ChromiumSession, TheHostRestartsIceAfterTheLinkWentDownAndThePageComesBackThroughIt) {
  // The viewer namespace stops passing UDP (the room's TCP goes on): the streamer's consent
  // checks go unanswered, its link-down restart sends the page a second "host-ready", and the
  // page re-offers with fresh credentials. UDP passes again only after that re-offer was
  // answered, so the link can come back only through the restart: the page's working pair
  // is one of its new credentials and frames decode on it, and the viewer is never ended.
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  std::unique_ptr<LivePage> live;
  ASSERT_TRUE(open_live_page("v1", live)) << events.transcript() << log();
  rtc_interop::Child& driver = *live->driver;
  Lines& page = live->lines;
  const std::string first_ufrag = live->first_ufrag;
  const Value* report = nullptr;
  HostReadies readies{*room_, "v1"};
  ASSERT_EQ(readies.wait(1, 60s), 1u);

  ns_->must({"nft", "add table inet vellmar_cut; "
                    "add chain inet vellmar_cut in { type filter hook input priority 0; policy accept; }; "
                    "add chain inet vellmar_cut out { type filter hook output priority 0; policy accept; }; "
                    "add rule inet vellmar_cut in meta l4proto udp drop; "
                    "add rule inet vellmar_cut out meta l4proto udp drop"});
  // Four seconds without consent make the link down, two more the restart.
  ASSERT_EQ(readies.wait(2, 60s), 2u) << events.transcript() << log();
  const std::string new_ufrag = answered(driver, page, 2, report);
  ASSERT_FALSE(new_ufrag.empty()) << "no answer to the page's re-offer" << page.transcript() << log();
  EXPECT_NE(new_ufrag, first_ufrag);
  ns_->must({"nft", "delete table inet vellmar_cut"});

  ASSERT_TRUE(decodes_on(driver, page, new_ufrag, report)) << page.transcript() << log();
  const Value& r = *report;
  EXPECT_TRUE(r.get("error")->is_null()) << common::json::write(r);
  EXPECT_TRUE(r.get("macOk")->as_bool()) << common::json::write(r);
  EXPECT_EQ(r.get("offers")->as_u64(), 2u) << common::json::write(r);
  EXPECT_EQ(r.get("answers")->as_u64(), 2u) << common::json::write(r);
  const std::string text = log();
  EXPECT_NE(text.find("kavro: viewer v1 ice disconnected, holding it up to 60 s"), std::string::npos) << text;
  EXPECT_NE(text.find("kavro: asking viewer v1 for an ice restart (LinkDown)"), std::string::npos) << text;
  EXPECT_NE(text.find("kavro: viewer v1 ice reconnected after"), std::string::npos) << text;
  for (const auto& v : events.lines) EXPECT_NE(v.get("type")->as_string(), "viewer_left") << events.transcript();

  ASSERT_TRUE(command(driver, page, R"("type":"bye")", 200, 60s));
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  driver.write_line(R"({"type":"finish"})");
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

TEST_F(ChromiumSession, APageOnThisMachineComesThroughItsRelay) {
  // A browser on the streamer's own machine may only come through a relay: the page gathers
  // relayed candidates only (a coturn of the test's own on loopback) and offers them in its
  // offer, trickling none. The streamer knows the path for a relayed one, keeps the viewer
  // (a direct path to an address of this machine would end it as same_machine) and says so,
  // also after the restart it asks for to get off the relay.
  vellmar::testing::turn::CoturnConfig tc;
  tc.listening_ip = tc.relay_ip = "127.0.0.1";
  tc.port = 0;
  tc.users = {{"viewer", "viewer-relay"}};
  tc.extra = {"allow-loopback-peers"};
  vellmar::testing::turn::Coturn relay(tc, nullptr);
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.wait("ready", kStartUp), nullptr) << events.transcript() << log();
  const std::string url = serve_pages(R"("relayOnly":true,"iceServers":[{"urls":["turn:127.0.0.1:)" +
                                          std::to_string(relay.port()) +
                                          R"(?transport=udp"],"username":"viewer","credential":"viewer-relay"}])",
                                      true);
  ASSERT_FALSE(url.empty());
  auto driver_child = browser(url, "v1", true);
  rtc_interop::Child& driver = *driver_child;
  Lines page{driver, {}};
  ASSERT_TRUE(command(driver, page, R"("type":"wait","state":"live","ms":60000)", 1, 70s))
      << events.transcript() << log() << relay.log();
  ASSERT_TRUE(command(driver, page, R"("type":"wait","frames":10,"ms":60000)", 2, 70s)) << events.transcript() << log();
  const Value* relayed = events.wait_for(
      [](const Value& e) { return e.get("type")->as_string() == "status" && e.get("path") && e.get("path")->as_string() == "relay"; },
      60s);
  EXPECT_NE(relayed, nullptr) << events.transcript() << log();
  EXPECT_NE(log().find("kavro: viewer v1 media path is relay"), std::string::npos) << log();
  // Three seconds on the relay and the streamer asks for a restart that might find a direct
  // path; the page's re-offer carries its new relayed candidates, so the streamer still knows
  // the path for a relayed one and keeps the viewer.
  const Value* report = nullptr;
  const std::string new_ufrag = answered(driver, page, 2, report);
  ASSERT_FALSE(new_ufrag.empty()) << "no re-offer answered" << page.transcript() << log();
  EXPECT_EQ(report->get("offers")->as_u64(), 2u) << common::json::write(*report);
  EXPECT_NE(log().find("kavro: asking viewer v1 for an ice restart (RelayPromotion)"), std::string::npos) << log();
  ASSERT_TRUE(decodes_on(driver, page, new_ufrag, report)) << page.transcript() << log();
  EXPECT_TRUE(report->get("error")->is_null()) << common::json::write(*report);
  for (const auto& v : events.lines) EXPECT_NE(v.get("type")->as_string(), "viewer_left") << events.transcript() << log();

  ASSERT_TRUE(command(driver, page, R"("type":"bye")", 200, 60s));
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript() << log();
  EXPECT_EQ(left->get("reason")->as_string(), "bye");
  driver.write_line(R"({"type":"finish"})");
  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

}  // namespace
