// Viewer records through the key tables and the injector into a real X server (Xvfb),
// seen by a small X client that records what it receives.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "input/injector.h"
#include "input/viewer_input.h"
#include "platform/linux/xtest_poster.h"
#include "platform/roles.h"

// Xlib last: its "Status" macro must not reach our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/x11/xvfb.h"

namespace {

namespace ch = kavro::signal::messages::channel;
namespace x11 = vellmar::testing::x11;

struct Seen {
  int type = 0;            // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;     // keycode or button
  int x = 0, y = 0;        // root position
  unsigned long time = 0;  // server milliseconds
  std::string text;        // what a key press types
};

// A window over the whole screen that takes the focus and records input events.
class Recorder {
 public:
  explicit Recorder(x11::Xvfb& server) : d_(server.connect()) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, server.width(), server.height(), 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  // Events until none arrives for 150 ms.
  std::vector<Seen> take() {
    std::vector<Seen> out;
    for (;;) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        if (poll(&p, 1, 150) <= 0) break;
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      Seen s;
      s.type = e.type;
      if (e.type == KeyPress || e.type == KeyRelease) {
        s.detail = e.xkey.keycode;
        s.time = e.xkey.time;
        if (e.type == KeyPress) {
          char buf[8] = {};
          int n = XLookupString(&e.xkey, buf, sizeof buf, nullptr, nullptr);
          s.text.assign(buf, n > 0 ? size_t(n) : 0);
        }
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        s.detail = e.xbutton.button;
        s.x = e.xbutton.x_root;
        s.y = e.xbutton.y_root;
        s.time = e.xbutton.time;
      } else if (e.type == MotionNotify) {
        s.x = e.xmotion.x_root;
        s.y = e.xmotion.y_root;
      } else {
        continue;
      }
      out.push_back(s);
    }
    return out;
  }

  static std::vector<Seen> only(const std::vector<Seen>& all, int type) {
    std::vector<Seen> out;
    for (const auto& s : all)
      if (s.type == type) out.push_back(s);
    return out;
  }

  Display* dpy() { return d_; }

 private:
  Display* d_;
  Window w_;
};

class InputX11 : public ::testing::Test {
 protected:
  InputX11() : server(640, 480), recorder((server.export_display(), server)) {}

  // Feeds viewer records through the viewer state and the injector.
  void send(const std::vector<ch::Input>& records) {
    std::vector<input::InputEvent> events;
    for (const auto& r : records) {
      auto e = viewer.accept(r, common::clock::monotonic_now());
      events.insert(events.end(), e.begin(), e.end());
    }
    auto s = injector.inject_all(events);
    ASSERT_TRUE(s) << s.error();
  }

  static ch::Input key(const char* code, bool down) { return {ch::K{code, down}}; }

  x11::Xvfb server;
  Recorder recorder;
  input::ViewerInput viewer{common::clock::monotonic_now()};
  input::mac::cg::CgInjector injector{{{0, 0, 640, 480}, capture::Rotation::Identity}};
};

TEST_F(InputX11, PositionsButtonsAndWheel) {
  ASSERT_TRUE(injector.bounds());
  send({{ch::M{0.5, 0.5}}});
  send({{ch::M{0.0, 1.0}}});
  send({{ch::Mr{10.4, -20}}});
  auto moves = Recorder::only(recorder.take(), MotionNotify);
  ASSERT_GE(moves.size(), 3u);
  EXPECT_EQ(moves[0].x, 320);
  EXPECT_EQ(moves[0].y, 240);
  EXPECT_EQ(moves.back().x, 10);
  EXPECT_EQ(moves.back().y, 459);

  // A double click: two press/release pairs in quick succession, at the same spot.
  send({{ch::M{0.25, 0.25}}});
  for (int i = 0; i < 2; ++i) {
    send({{ch::B{0, true}}});
    send({{ch::B{0, false}}});
  }
  send({{ch::B{2, true}}, {ch::B{2, false}}, {ch::B{1, true}}, {ch::B{1, false}}});
  send({{ch::B{3, true}}, {ch::B{3, false}}, {ch::B{4, true}}, {ch::B{4, false}}});
  auto presses = Recorder::only(recorder.take(), ButtonPress);
  ASSERT_EQ(presses.size(), 6u);
  std::vector<unsigned> buttons;
  for (const auto& p : presses) buttons.push_back(p.detail);
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 1, 3, 2, 8, 9}));
  EXPECT_EQ(presses[0].x, 160);
  EXPECT_EQ(presses[1].x, presses[0].x);
  EXPECT_LE(presses[1].time - presses[0].time, 500u);

  // Scrolling down in the viewer scrolls down here; right is right.
  struct Case {
    ch::W w;
    unsigned button;
    size_t clicks;
  } cases[] = {
      {{0, 100, ch::WheelMode::Pixel}, 5, 1},
      {{0, -300, ch::WheelMode::Pixel}, 4, 3},
      {{100, 0, ch::WheelMode::Pixel}, 7, 1},
      {{-3, 0, ch::WheelMode::Line}, 6, 1},
  };
  for (const auto& c : cases) {
    send({{c.w}});
    auto got = Recorder::only(recorder.take(), ButtonPress);
    ASSERT_EQ(got.size(), c.clicks) << c.button;
    for (const auto& g : got) EXPECT_EQ(g.detail, c.button);
  }
}

TEST_F(InputX11, KeysByPositionNotByMeaning) {
  struct Case {
    const char* code;
    unsigned keycode;  // Linux input code + 8
  } cases[] = {{"Enter", 36}, {"NumpadEnter", 104}, {"Home", 110}, {"Numpad7", 79},
               {"AltRight", 108}, {"ControlRight", 105}, {"Insert", 118}, {"IntlBackslash", 94}};
  for (const auto& c : cases) {
    send({key(c.code, true), key(c.code, false)});
    auto got = recorder.take();
    ASSERT_EQ(got.size(), 2u) << c.code;
    EXPECT_EQ(got[0].type, KeyPress);
    EXPECT_EQ(got[0].detail, c.keycode) << c.code;
    EXPECT_EQ(got[1].type, KeyRelease);
  }

  send({key("ShiftLeft", true), key("KeyA", true), key("KeyA", false), key("ShiftLeft", false), key("KeyA", true),
        key("KeyA", false)});
  auto typed = Recorder::only(recorder.take(), KeyPress);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[1].text, "A");
  EXPECT_EQ(typed[2].text, "a");

  // Keys a viewer must not reach, or that the machine has no key for.
  for (const char* code : {"PrintScreen", "Pause", "Power", "Sleep", "WakeUp"}) {
    send({key(code, true), key(code, false)});
    EXPECT_TRUE(recorder.take().empty()) << code;
  }
}

TEST_F(InputX11, ReleaseAllLeavesNothingHeld) {
  send({{ch::M{0.5, 0.5}}, key("ShiftLeft", true), key("ControlRight", true), key("KeyQ", true), {ch::B{0, true}},
        {ch::B{2, true}}});
  recorder.take();
  auto s = injector.inject_all(viewer.release_all());
  ASSERT_TRUE(s) << s.error();
  recorder.take();
  char keys[32];
  XQueryKeymap(recorder.dpy(), keys);
  for (char k : keys) EXPECT_EQ(k, 0);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(recorder.dpy(), DefaultRootWindow(recorder.dpy()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask), 0u);
}

TEST(XTestKeycodes, EveryMacKeyOfTheTableHasAnXKey) {
  for (const auto& [scan, mac] : input::mac::key_table()) {
    auto x = platform::x11::x_keycode(mac);
    ASSERT_TRUE(x) << "mac key " << mac;
    EXPECT_GE(*x, 9);
  }
}

}  // namespace
