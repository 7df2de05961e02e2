// A live session while things change under it, end to end: `vellmar-kavro run` under Xvfb,
// the loopback room and an aiortc viewer (testing/session/media_viewer.py) in a network
// namespace of its own. The captured display changes size or place (a RandR monitor set again),
// is removed while watched, the displays change while nobody watches, a terminate signal ends
// the session while the viewer holds keys, and clipboards over the cap are logged.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/base64.h"
#include "testing/setup/setup.h"
// Last (it includes Xlib, whose macros the other headers would trip on).
#include "live_session.h"
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using common::json::Value;
using live_session::env;
using live_session::Events;
namespace x11 = vellmar::testing::x11;

std::string str(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

Value key(const char* code, bool down) { return Value::object().set("t", "k").set("code", code).set("down", down); }
Value button(uint64_t b, bool down) { return Value::object().set("t", "b").set("button", b).set("down", down); }
Value move(double x, double y) { return Value::object().set("t", "m").set("x", x).set("y", y); }

// The server held for the changes made meanwhile, so that other clients see them as one, as a
// display is rearranged in one step: RandR replaces a monitor only by deleting it first.
struct Held {
  explicit Held(Display* d) : d(d) { XGrabServer(d); }
  ~Held() {
    XUngrabServer(d);
    XSync(d, False);
  }
  Display* d;
};

// A primary RandR monitor named `name` at (x, y); `again`: it replaces the one of that name,
// as the same display changed, in one step.
void set_monitor(Display* d, const char* name, int w, int h, bool again = false, int x = 0, int y = 0) {
  const Atom atom = XInternAtom(d, name, False);
  std::optional<Held> held;
  if (again) {
    held.emplace(d);
    XRRDeleteMonitor(d, DefaultRootWindow(d), atom);
  }
  XSync(d, False);
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->primary = True;
  m->name = atom;
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = w / 4;
  m->mheight = h / 4;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  XSync(d, False);
}

std::pair<int, int> pointer(Display* d) {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

class ChangingSession : public live_session::LiveSession {
 protected:
  // The viewer moves the pointer to (x, y) of the picture; where it lands on the desktop,
  // once it is within a pixel of `want` (or after the general minute).
  std::pair<int, int> aim(rtc_interop::Child& v, Events& said, Display* d, double x, double y, std::pair<int, int> want) {
    Value records = Value::array();
    records.push(move(x, y));
    if (!send_input(v, said, std::move(records))) return {-1, -1};
    auto near = [&] {
      const auto [px, py] = pointer(d);
      return std::abs(px - want.first) <= 1 && std::abs(py - want.second) <= 1;
    };
    for (const auto end = std::chrono::steady_clock::now() + 60s; !near() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    return pointer(d);
  }
  // The viewer sends these input records and says it did (the general minute).
  bool send_input(rtc_interop::Child& v, Events& said, Value records) {
    v.write_line(common::json::write(Value::object().set("op", "input").set("records", std::move(records))));
    return said.wait_for([](const Value& l) { return str(l, "type") == "done"; }, 60s, ++orders_) != nullptr;
  }
  // The service's "kill" ends the session in order: "exiting" with code 0.
  void ends_on_kill(rtc_interop::Child& host, Events& events) {
    host.write_line(R"({"type":"kill"})");
    const Value* exiting = events.wait("exiting", 60s);
    ASSERT_NE(exiting, nullptr) << events.transcript() << log();
    EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  }
  std::size_t orders_ = 0;          // the viewer's orders so far
  std::size_t pictures_asked_ = 0;  // its answers to "frames" so far
  // Waits until the log has `text`, at most the general minute.
  bool logged(const std::string& text) const {
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }
};

// The captured display goes from 480×360 to 320×240 mid-session: a move aimed at a point of
// the new picture lands on that point, not where the old size would put it.
TEST_F(ChangingSession, PointerMovesLandWhereAimedAfterTheDisplayChangesSize) {
  x11::Xvfb display(640, 480);
  Display* d = display.connect();
  set_monitor(d, "MAIN", 480, 360);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();

  // Waits until the pointer is at (x, y) give or take the pixel a fraction falls in, at most
  // the general minute; where it is.
  auto at = [&](int x, int y) {
    auto near = [&] {
      const auto [px, py] = pointer(d);
      return std::abs(px - x) <= 1 && std::abs(py - y) <= 1;
    };
    for (const auto end = std::chrono::steady_clock::now() + 60s; !near() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    return pointer(d);
  };
  Value first = Value::array();
  first.push(move(0.5, 0.5));
  ASSERT_TRUE(send_input(*v, said, std::move(first))) << said.transcript();
  const auto before = at(240, 180);
  EXPECT_NEAR(before.first, 240, 1) << log();
  EXPECT_NEAR(before.second, 180, 1);

  set_monitor(d, "MAIN", 320, 240, true);
  ASSERT_TRUE(logged("kavro: the captured source is 320x240, was 480x360")) << log();
  for (const auto& [x, y, want] : {std::tuple{0.25, 0.25, std::pair{80, 60}}, std::tuple{0.75, 0.5, std::pair{240, 120}}}) {
    Value records = Value::array();
    records.push(move(x, y));
    ASSERT_TRUE(send_input(*v, said, std::move(records))) << said.transcript();
    const auto got = at(want.first, want.second);
    EXPECT_NEAR(got.first, want.first, 1) << x << "," << y << "\n" << log();
    EXPECT_NEAR(got.second, want.second, 1) << x << "," << y;
  }

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

// The captured display is moved to another place at the same size while a viewer watches: the
// move is announced with its place, and a move aimed at a point of the picture lands there.
TEST_F(ChangingSession, PointerMovesFollowTheDisplayMovedAtTheSameSize) {
  x11::Xvfb display(1024, 768);
  Display* d = display.connect();
  set_monitor(d, "MAIN", 640, 480);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();
  const auto before = aim(*v, said, d, 0.25, 0.25, {160, 120});
  EXPECT_NEAR(before.first, 160, 1) << log();
  EXPECT_NEAR(before.second, 120, 1);

  set_monitor(d, "MAIN", 640, 480, true, 300, 200);
  EXPECT_TRUE(logged("kavro: the captured source moved to (300,200), still 640x480")) << log();
  const auto after = aim(*v, said, d, 0.25, 0.25, {460, 320});
  EXPECT_NEAR(after.first, 460, 1) << log();
  EXPECT_NEAR(after.second, 320, 1);

  ends_on_kill(*host, events);
}

// The captured display is removed while a viewer watches, another becoming the main display:
// the capture gives way to it at once (its first failed restart, not after retries for a
// display that will not come back), as it does with nobody watching, and announces its size
// and place. What the viewer held on the display that went comes up; its picture goes on at the
// new size and its pointer lands on the new display; the session ends only when told to.
TEST_F(ChangingSession, TheDisplayRemovedWhileWatchedGivesWayToTheMainDisplay) {
  x11::Xvfb display(1024, 768);
  log_level_ = "debug";  // the capture's restart attempts
  Display* d = display.connect();
  set_monitor(d, "SECOND", 400, 300, false, 320, 0);
  set_monitor(d, "FIRST", 320, 240);  // beside it, and primary in its place
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  ASSERT_NE(log().find("kavro: capturing display-" + std::to_string(XInternAtom(d, "FIRST", False)) + " at 320x240"),
            std::string::npos)
      << log();
  auto v = media_viewer("v1");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();
  const auto before = aim(*v, said, d, 0.5, 0.5, {160, 120});
  EXPECT_NEAR(before.first, 160, 1) << log();
  // Shift and the main button held on the display that goes.
  const KeyCode held_keys[] = {XKeysymToKeycode(d, XK_Shift_L)};
  Value press = Value::array();
  press.push(key("ShiftLeft", true)).push(button(0, true));
  ASSERT_TRUE(send_input(*v, said, std::move(press))) << said.transcript();
  ASSERT_TRUE(live_session::until_down(d, held_keys, 2)) << live_session::down(d, held_keys) << " of 2 down\n" << log();

  {
    Held held(d);
    XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "FIRST", False));
    XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "SECOND", False));
    set_monitor(d, "SECOND", 400, 300, false, 320, 0);  // the main display now
  }
  // The viewer keeps moving the pointer meanwhile (still holding), so that nothing is released
  // for its silence: what it held comes up because the display went.
  auto talking_until = [&](const std::function<bool()>& done) {
    for (const auto end = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < end;) {
      Value records = Value::array();
      records.push(move(0.5, 0.5));
      if (!send_input(*v, said, std::move(records))) return false;
    }
    return done();
  };
  ASSERT_TRUE(talking_until([&] { return log().find("kavro: the captured source is 400x300, was 320x240") != std::string::npos; }))
      << log();
  EXPECT_NE(log().find("is gone; capturing the main display display-" + std::to_string(XInternAtom(d, "SECOND", False)) +
                       " instead"),
            std::string::npos)
      << log();
  EXPECT_TRUE(talking_until([&] { return live_session::down(d, held_keys) == 0; }))
      << live_session::down(d, held_keys) << " still down\n" << log();
  EXPECT_EQ(log().find("silent for 5 s"), std::string::npos) << log();
  {
    const std::string text = log();
    const std::size_t rebuilt = text.find("kavro: rebuilding the capture of display-");
    ASSERT_NE(rebuilt, std::string::npos) << text;
    EXPECT_EQ(text.find("kavro: capture rebuild: ", rebuilt), std::string::npos) << "retried\n" << text;
  }
  // The picture goes on from the new display: a picture of its size is decoded.
  const Value* frames = nullptr;
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    v->write_line(R"({"op":"frames"})");
    frames = said.wait("frames", 60s, ++pictures_asked_);
    if (!frames || frames->get("width")->as_u64() == 400u) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(frames, nullptr) << said.transcript();
  EXPECT_EQ(frames->get("width")->as_u64(), 400u) << said.transcript() << log();
  EXPECT_EQ(frames->get("height")->as_u64(), 300u);
  const auto after = aim(*v, said, d, 0.5, 0.5, {520, 150});
  EXPECT_NEAR(after.first, 520, 1) << log();
  EXPECT_NEAR(after.second, 150, 1);
  EXPECT_EQ(events.wait("exiting", 0ms), nullptr) << events.transcript() << log();

  ends_on_kill(*host, events);
  // Nothing else let the viewer go (nor what it held) before the end: not its lease's lapse.
  const Value* left = events.wait("viewer_left", 60s);
  ASSERT_NE(left, nullptr) << events.transcript();
  EXPECT_EQ(str(*left, "reason"), "kill") << events.transcript();
  EXPECT_EQ(log().find("did not come back"), std::string::npos) << log();
}

// The displays change while nobody watches (the captured one is replaced by another main
// display): the next viewer gets the main display as it is now, as at start-up, and its
// pointer lands on it. The display that went is not waited for as asleep.
TEST_F(ChangingSession, AViewerAfterTheDisplaysChangedWhileIdleGetsTheMainDisplay) {
  x11::Xvfb display(640, 480);
  Display* d = display.connect();
  set_monitor(d, "FIRST", 320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  {
    auto v = media_viewer("v1");
    Events said{*v, {}};
    ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();
    v->write_line(R"({"op":"bye"})");
    ASSERT_NE(events.wait("viewer_left", 60s), nullptr) << events.transcript() << log();
  }
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "FIRST", False));
  set_monitor(d, "SECOND", 400, 300);
  ASSERT_TRUE(logged("texture 400x300 at (0,0) Identity 96 dpi 60 hz primary")) << log();  // the list followed

  orders_ = 0;
  auto v = media_viewer("v2");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();
  Value records = Value::array();
  records.push(move(0.5, 0.5));
  ASSERT_TRUE(send_input(*v, said, std::move(records))) << said.transcript();
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       std::abs(pointer(d).first - 200) > 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NEAR(pointer(d).first, 200, 1) << log();
  EXPECT_NEAR(pointer(d).second, 150, 1);
  const std::string text = log();
  EXPECT_NE(text.find("is gone; capturing the main display"), std::string::npos) << text;
  EXPECT_EQ(text.find("asleep"), std::string::npos) << text;

  ends_on_kill(*host, events);
}

// SIGTERM (a logout, a shutdown, a supervisor) while the viewer holds Shift, Q and the main
// button: the session ends as a "kill" line ends it. The keys and the button come up on the
// machine, the viewer is told, "exiting" is written and the process exits with code 0.
TEST_F(ChangingSession, ATerminateSignalEndsTheSessionInOrder) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();

  Display* d = display.connect();
  const KeyCode held_keys[] = {XKeysymToKeycode(d, XK_Shift_L), XKeysymToKeycode(d, XK_q)};
  auto down = [&] { return live_session::down(d, held_keys); };
  auto until = [&](int want) { return live_session::until_down(d, held_keys, want); };
  Value records = Value::array();
  records.push(move(0.5, 0.5)).push(key("ShiftLeft", true)).push(key("KeyQ", true)).push(button(0, true));
  ASSERT_TRUE(send_input(*v, said, std::move(records))) << said.transcript();
  ASSERT_TRUE(until(3)) << down() << " of 3 down\n" << log();

  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  const Value* exiting = events.wait("exiting", 60s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
  EXPECT_EQ(str(*exiting, "reason"), "kill");
  const Value* left = events.wait("viewer_left", 1s);
  ASSERT_NE(left, nullptr) << events.transcript();
  EXPECT_EQ(str(*left, "reason"), "kill");
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = ::waitpid(host->pid(), &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(ended, host->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Read after the streamer is gone: nothing it pressed is left down.
  EXPECT_EQ(down(), 0) << log();
  const Value* bye = said.wait("bye", 60s);
  ASSERT_NE(bye, nullptr) << said.transcript();
  EXPECT_EQ(str(*bye, "reason"), "kill");
  EXPECT_NE(log().find("kavro: SIGTERM received, ending the session as a kill does"), std::string::npos) << log();
}

// A text over the 256 KiB cap, from the viewer and from the machine (xclip copies it): each is
// logged and left there, the viewer's reported to the service as the refusal's audit. The viewer
// is sent no record of it (no "ended", which only the session's end could mean to a page) and
// its session goes on: the machine's next copy reaches it, first of all its clipboards.
TEST_F(ChangingSession, ClipboardsOverTheCapAreLoggedAndTheSessionGoesOn) {
  namespace setup = vellmar::testing::setup;
  if (auto missing = setup::missing(setup::kXclip); !missing.empty()) GTEST_FAIL() << missing;
  x11::Xvfb display(320, 240);
  display.export_display();  // for xclip
  log_level_ = "debug";
  auto host = streamer(display);
  Events events{*host, {}};
  ASSERT_NE(events.wait("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Events said{*v, {}};
  ASSERT_NE(said.wait("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();
  const std::string over(262'145, 'x');
  v->write_line(common::json::write(Value::object().set("op", "clip").set("fmt", "text").set("seq", 1).set(
      "data", common::base64::encode_std(over))));
  const Value* audit = events.wait_for([](const Value& e) { return str(e, "kind") == "clipboard_audit"; }, 60s);
  ASSERT_NE(audit, nullptr) << events.transcript() << log();
  EXPECT_EQ(str(*audit, "reason"), "clipboard_too_large");
  ASSERT_TRUE(logged("kavro: feature clipboard could not handle a KavroControl message: clipboard_too_large")) << log();

  const std::string file = root_.string() + "/copied";
  auto copy = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
    return std::system(("timeout 10 xclip -selection clipboard -t UTF8_STRING -i " + file + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(copy(over), 0);
  ASSERT_TRUE(logged("kavro: a Text clipboard is over the cap, not sent")) << log();
  ASSERT_EQ(copy("after the cap"), 0);
  const Value* clip = said.wait("clip", 60s);
  ASSERT_NE(clip, nullptr) << said.transcript() << log();
  EXPECT_EQ(str(*clip, "data"), common::base64::encode_std("after the cap")) << "nothing of the text over the cap was sent";
  // The control channel keeps its order: a record about either refusal came before this clip.
  for (const auto& line : said.lines) EXPECT_NE(str(line, "type"), "ended") << said.transcript();

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.wait("exiting", 60s), nullptr) << events.transcript() << log();
}

}  // namespace
