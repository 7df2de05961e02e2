// The window's keys whatever the page does and whatever the keyboard: the menu keys pressed
// together or apart, on a page that is busy or frozen, on a Latin and a Cyrillic layout; Quit
// asked of a window stuck in its close handshake; full screen in and out with its key.
#include <gtest/gtest.h>

#include <algorithm>

#include "viewer_app.h"
// Xlib's macros after gtest.
#include <X11/XKBlib.h>

namespace {

using namespace viewer_test;
using namespace std::chrono_literals;

constexpr const char* kClosing = ": its page ends the session first";

struct ViewerKeys : Viewer {
  void SetUp() override {
    Viewer::SetUp();
    if (IsSkipped()) return;
    // Two groups, as a Russian keyboard has them: the keys keep their key codes, and type
    // Cyrillic letters while the second group is locked.
    pid_t p = spawn({"/usr/bin/setxkbmap", "-layout", "us,ru"});
    ASSERT_EQ(wait_for(p, 60s), 0);
    auto_repeat(false);
  }
  // The keyboard's auto-repeat, as a desktop sets it: after 500 ms, 25 a second.
  void auto_repeat(bool on) {
    XKeyboardControl c{};
    c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display_, KBAutoRepeatMode, &c);
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 500, 40);
    XSync(display_, False);
  }
  // The keyboard's group: 0 Latin, 1 Cyrillic.
  void group(int g) {
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(g));
    XSync(display_, False);
  }
  // The modifier, then the key: both in one instant (as key remappers, macro keys and
  // on-screen keyboards send them) or 100 ms apart, then held as a hand holds them, past the
  // time a busy page takes to give the presses back, and on until `until` holds.
  void press(KeySym modifier, KeySym key, bool together, const std::function<bool()>& until = {}) {
    const KeyCode codes[] = {XKeysymToKeycode(display_, modifier), XKeysymToKeycode(display_, key)};
    for (KeyCode c : codes) {
      XTestFakeKeyEvent(display_, c, True, 0);
      XFlush(display_);
      if (!together) std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    if (until) {
      EXPECT_TRUE(eventually(until)) << log();
    }
    for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) XTestFakeKeyEvent(display_, *it, False, 0);
    XFlush(display_);
  }
  // A session window opened by a later start, once its page runs.
  Window open_window(const std::string& page) {
    const std::size_t before = clients().size(), ready = count("to https://example.com/ready");
    pid_t later = start({P + "/kavro/" + page});
    EXPECT_EQ(wait_for(later, 60s), 0);
    EXPECT_TRUE(eventually([&] { return clients().size() == before + 1; })) << log();
    EXPECT_TRUE(eventually([&] { return count("to https://example.com/ready") == ready + 1; })) << log();
    return clients().back();
  }
  // The program's windows that are minimised.
  std::size_t hidden() {
    auto list = clients();
    return std::count_if(list.begin(), list.end(), [&](Window w) { return in_state(w, "_NET_WM_STATE_HIDDEN"); });
  }
  bool open(Window w) {
    auto list = clients();
    return std::find(list.begin(), list.end(), w) != list.end();
  }
};

// One row per press: the keyboard's group, the key, the modifier, pressed together or apart
// and held, on a page that answers at once, one busy for
// 300 ms with every key, or one frozen in a script; and what the window does. A row whose key
// asks nothing is followed by a plain key that the page reports: the page answers in order, so
// the window has had the row's press back by then. Rows with the keyboard's auto-repeat on hold
// the keys on after the window has gone or is minimised, until the window that has the
// keyboard then has had the repeats, and nothing else goes or is minimised. The last row quits,
// through every window's handshake, and holds Control+Q until the program has ended.
TEST_F(ViewerKeys, MenuKeysActTogetherOrApartOnBusyAndFrozenPagesInEitherLayout) {
  viewer = start({P + "/kavro/m/0"});  // "main" keeps the program running until the quit
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  enum class Does { Closes, Minimises, Nothing, Quits };
  const struct Row {
    int group;
    KeySym key;
    KeySym modifier;
    bool together;
    const char* page;  // "ready/", "slowkeys/" or "frozen/" and a number
    Does does;
    bool repeat = false;
  } rows[] = {
      {0, XK_w, XK_Control_L, true, "slowkeys/1", Does::Closes},
      {0, XK_m, XK_Control_L, false, "slowkeys/2", Does::Minimises},
      {1, XK_w, XK_Control_L, true, "ready/3", Does::Closes},
      {1, XK_w, XK_Control_L, false, "slowkeys/4", Does::Closes},
      {1, XK_m, XK_Super_L, true, "slowkeys/5", Does::Minimises},
      {1, XK_a, XK_Control_L, true, "ready/6", Does::Nothing},
      {1, XK_w, XK_Alt_L, true, "ready/7", Does::Nothing},
      {0, XK_w, XK_Control_L, true, "frozen/8", Does::Closes},
      {1, XK_m, XK_Control_L, false, "frozen/9", Does::Minimises},
      {0, XK_w, XK_Control_L, true, "slowkeys/11", Does::Closes, true},
      {1, XK_w, XK_Control_L, false, "ready/12", Does::Closes, true},
      {1, XK_m, XK_Control_L, true, "frozen/13", Does::Minimises, true},
      {1, XK_q, XK_Control_L, true, "frozen/10", Does::Quits, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.page);
    const std::string label = std::string("kavro-") + r.page;
    Window w = open_window(r.page);
    const bool frozen = std::string(r.page).rfind("frozen/", 0) == 0;
    if (frozen) {
      ASSERT_TRUE(eventually([&] { return requests(std::string("/beacon/frozen/kavro/") + r.page) == 1; }));
    }
    ASSERT_TRUE(activate(w)) << log();
    group(r.group);
    auto_repeat(r.repeat);
    // Held on until the repeats reach the window that has the keyboard next.
    const std::string key = std::string("to https://example.com/keydown/") + (r.key == XK_w ? "KeyW" : "KeyM");
    auto elsewhere = [&] { return count(key) - count(label + " " + key); };
    const std::size_t reached = elsewhere(), closings = count(kClosing), minimised = hidden(),
                      reports = count("/keydown/KeyX");
    std::optional<int> ended;  // a quit is held until the program has ended
    press(r.modifier, r.key, r.together, [&] {
      if (r.does == Does::Quits) return (ended = wait_for(viewer, 0ms)).has_value();
      return !r.repeat || elsewhere() > reached;
    });
    auto_repeat(false);
    switch (r.does) {
      case Does::Closes:
        ASSERT_TRUE(eventually([&] { return !open(w); })) << log();
        EXPECT_EQ(count("closing " + label + ": its page ends the session first"), 1u) << log();
        if (!frozen) {
          EXPECT_EQ(requests(std::string("/beacon/close/kavro/") + r.page), 1u) << log();
        }
        break;
      case Does::Minimises:
        ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_HIDDEN"); })) << log();
        break;
      case Does::Nothing:
        group(0);
        keys({XK_x});
        ASSERT_TRUE(eventually([&] { return logged(label + " to https://example.com/keydown/KeyX"); })) << log();
        EXPECT_TRUE(open(w));
        EXPECT_FALSE(in_state(w, "_NET_WM_STATE_HIDDEN"));
        break;
      case Does::Quits:
        EXPECT_EQ(ended ? ended : wait_for(viewer, 60s), 0) << log();
        viewer = -1;
        break;
    }
    if (r.repeat && r.does != Does::Quits) {
      // The window with the keyboard has had the repeats by the time its page reports a key.
      keys({XK_x});
      ASSERT_TRUE(eventually([&] { return count("/keydown/KeyX") > reports || count(kClosing) > closings + 1; }))
          << log();
      ASSERT_EQ(count(kClosing), closings + (r.does == Does::Closes ? 1 : 0)) << log();
      ASSERT_EQ(hidden(), minimised + (r.does == Does::Minimises ? 1 : 0));
    }
    // Frozen pages answer nothing: the window acted at the bound, and says so.
    if (frozen) {
      EXPECT_TRUE(logged("the page of " + label + " has not answered a menu key in 1000 ms: ")) << log();
    } else {
      EXPECT_FALSE(logged("the page of " + label + " has not answered")) << log();
    }
    group(0);
  }
  EXPECT_EQ(count("quitting"), 1u) << log();
  // Every window still open went through its handshake, the frozen ones too, each once.
  for (const Row& r : rows) {
    const std::string label = std::string("kavro-") + r.page;
    EXPECT_EQ(count("closing " + label + ": its page ends the session first"), 1u) << label << "\n" << log();
  }
  EXPECT_EQ(requests("/beacon/close/kavro/m/0"), 1u) << log();
}

// Control+W held as long as a slow hand holds it, over main and three session windows: the
// focused window closes and another takes the keyboard while the keys are still down, with
// the keyboard's auto-repeat off and on (500 ms, then 25 a second). That one press closes one
// window: the keys still down, and their repeats, ask nothing of the window that has them
// then, and the program runs on.
TEST_F(ViewerKeys, AMenuKeyHeldClosesOneWindowWithAutoRepeatOffAndOn) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  const KeyCode control = XKeysymToKeycode(display_, XK_Control_L), w = XKeysymToKeycode(display_, XK_w);
  int n = 0;
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "auto-repeat on" : "auto-repeat off");
    auto_repeat(repeat);
    std::string label;
    while (clients().size() < 4) {
      label = "kavro-s/" + std::to_string(++n);
      open_window(label.substr(6));
    }
    const std::vector<Window> before = clients();
    const Window focused = before.back();
    ASSERT_TRUE(activate(focused)) << log();
    const std::size_t closings = count(kClosing), reports = count("/keydown/KeyX");
    const std::size_t w_reports = count("/keydown/KeyW"), own = count(label + " to https://example.com/keydown/KeyW");
    const auto pressed = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(display_, control, True, 0);
    XTestFakeKeyEvent(display_, w, True, 0);
    XFlush(display_);
    ASSERT_TRUE(eventually([&] { return !open(focused); })) << log();
    // The window that has the keyboard now has the key's repeats.
    if (repeat) {
      ASSERT_TRUE(eventually([&] {
        return count("/keydown/KeyW") - w_reports > count(label + " to https://example.com/keydown/KeyW") - own;
      })) << log();
    }
    std::this_thread::sleep_until(pressed + 2500ms);
    XTestFakeKeyEvent(display_, w, False, 0);
    XTestFakeKeyEvent(display_, control, False, 0);
    XFlush(display_);
    // A plain key that the page with the keyboard reports: it has had every press before.
    keys({XK_x});
    std::optional<int> ended;
    ASSERT_TRUE(eventually([&] { return count("/keydown/KeyX") == reports + 1 || (ended = wait_for(viewer, 0ms)); }))
        << log();
    if (ended) viewer = -1;
    ASSERT_FALSE(ended) << "the program ended\n" << log();
    EXPECT_EQ(count(kClosing), closings + 1) << log();
    EXPECT_EQ(clients().size(), before.size() - 1) << log();
    // The windows left, in the box that holds them all.
    Box all = box(clients().front());
    for (Window left : clients()) {
      const Box b = box(left);
      const int right = std::max(all.x + all.width, b.x + b.width), bottom = std::max(all.y + all.height, b.y + b.height);
      all.x = std::min(all.x, b.x);
      all.y = std::min(all.y, b.y);
      all.width = right - all.x;
      all.height = bottom - all.y;
    }
    shot(all, repeat ? "viewer-held-key-repeat-on.png" : "viewer-held-key-repeat-off.png");
  }
  EXPECT_EQ(count("quitting"), 0u) << log();
}

// Keys and another program's window: a key let go while the other program has the keyboard is
// up when a window of the viewer has it again, so that its next press acts; a key pressed
// there and still down when a window of the viewer takes the keyboard asks nothing of it,
// repeats and all.
TEST_F(ViewerKeys, KeysLetGoOrPressedWhileAnotherProgramHasTheKeyboard) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  const Window other = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0);
  XStoreName(display_, other, "another program");
  XMapWindow(display_, other);
  XFlush(display_);
  ASSERT_TRUE(eventually([&] { return open(other); }));
  const KeyCode control = XKeysymToKeycode(display_, XK_Control_L), w = XKeysymToKeycode(display_, XK_w);
  auto reported = [&](const std::string& label, const char* key) {
    return count(label + " to https://example.com/keydown/" + key);
  };

  // W pressed in the viewer and let go in the other program; then Control+W.
  Window first = open_window("s/1");
  ASSERT_TRUE(activate(first)) << log();
  XTestFakeKeyEvent(display_, w, True, 0);
  XFlush(display_);
  ASSERT_TRUE(eventually([&] { return reported("kavro-s/1", "KeyW") == 1; })) << log();
  ASSERT_TRUE(activate(other)) << log();
  XTestFakeKeyEvent(display_, w, False, 0);
  XFlush(display_);
  ASSERT_TRUE(activate(first)) << log();
  keys({XK_Control_L, XK_w, XK_x});
  ASSERT_TRUE(eventually([&] { return reported("kavro-s/1", "KeyX") == 1 || logged("closing kavro-s/1"); })) << log();
  ASSERT_TRUE(logged("closing kavro-s/1: its page ends the session first")) << log();
  ASSERT_TRUE(eventually([&] { return !open(first); })) << log();

  // Control+W pressed in the other program and held, with the keyboard's auto-repeat on, while
  // a window of the viewer takes the keyboard and has the repeats.
  Window second = open_window("s/2");
  ASSERT_TRUE(activate(other)) << log();
  auto_repeat(true);
  XTestFakeKeyEvent(display_, control, True, 0);
  XTestFakeKeyEvent(display_, w, True, 0);
  XFlush(display_);
  ASSERT_TRUE(activate(second)) << log();
  EXPECT_TRUE(eventually([&] { return reported("kavro-s/2", "KeyW") > 0; })) << log();
  XTestFakeKeyEvent(display_, w, False, 0);
  XTestFakeKeyEvent(display_, control, False, 0);
  XFlush(display_);
  auto_repeat(false);
  keys({XK_x});
  ASSERT_TRUE(eventually([&] { return reported("kavro-s/2", "KeyX") == 1 || logged("closing kavro-s/2"); })) << log();
  EXPECT_FALSE(logged("closing kavro-s/2")) << log();
  EXPECT_TRUE(open(second));
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

// Twenty presses of Control+M sent in one batch reach the server within a millisecond or two,
// so that they share their time stamps, to a window whose page is frozen: each is a press of
// its own, and each acts once at the bound.
TEST_F(ViewerKeys, EachPressOfABurstWithOneTimeStampActsOnce) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = open_window("frozen/1");
  ASSERT_TRUE(eventually([&] { return requests("/beacon/frozen/kavro/frozen/1") == 1; }));
  ASSERT_TRUE(activate(w)) << log();
  constexpr int kPresses = 20;
  const KeyCode control = XKeysymToKeycode(display_, XK_Control_L), m = XKeysymToKeycode(display_, XK_m);
  XTestFakeKeyEvent(display_, control, True, 0);
  for (int i = 0; i < kPresses; ++i) {
    XTestFakeKeyEvent(display_, m, True, 0);
    XTestFakeKeyEvent(display_, m, False, 0);
  }
  XTestFakeKeyEvent(display_, control, False, 0);
  XFlush(display_);
  const std::string acted = "the page of kavro-frozen/1 has not answered a menu key in 1000 ms: minimize goes ahead";
  ASSERT_TRUE(eventually([&] { return count(acted) >= kPresses; })) << count(acted) << "\n" << log();
  // Past two more bounds, none acts twice.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count(acted), static_cast<std::size_t>(kPresses)) << log();
}

// Quit asked of a window whose page is stuck in its close handshake (its listener never
// returns): the key is never answered, the window goes at its bound, and the quit stands: every
// other window closes through its handshake and the program ends.
TEST_F(ViewerKeys, QuitDuringAHungHandshakeEndsTheProgram) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window hung = open_window("hung/x");
  ASSERT_TRUE(activate(hung)) << log();
  close(hung);
  ASSERT_TRUE(eventually([&] { return requests("/beacon/close/kavro/hung/x") == 1; })) << log();  // stuck in it
  keys({XK_Control_L, XK_q});
  EXPECT_EQ(wait_for(viewer, 60s), 0) << log();
  viewer = -1;
  EXPECT_EQ(count("quitting"), 1u) << log();
  EXPECT_EQ(requests("/beacon/close/kavro/m/0"), 1u) << log();
  EXPECT_EQ(requests("/beacon/closed/kavro/hung/x"), 0u) << "the program waited for the page";
  EXPECT_TRUE(logged("kavro-hung/x goes while its page is still inside the close event: its page's process ends"))
      << log();
}

// F11 puts a window in full screen and takes it out, a session window's keys captured
// meanwhile; Escape, which a captured page may want, leaves it there.
TEST_F(ViewerKeys, F11PutsTheWindowInFullScreenAndTakesItOut) {
  viewer = start({P + "/kavro/m/0"});
  ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
  ASSERT_TRUE(page_ready()) << log();
  Window w = open_window("s/1");
  ASSERT_TRUE(activate(w)) << log();
  const Box before = settled(w);
  keys({XK_F11});
  ASSERT_TRUE(eventually([&] { return in_state(w, "_NET_WM_STATE_FULLSCREEN"); })) << log();
  ASSERT_TRUE(eventually([&] { return logged("capturing keys in fullscreen on " + P + "/kavro/s/1"); })) << log();
  // The page fills the screen, to its far corner.
  constexpr unsigned long kPage = 0x28a05a;
  EXPECT_TRUE(eventually([&] {
    Box b = box(w);
    auto corner = pixels(b.x + b.width - 2, b.y + b.height - 2, 1, 1);
    return b.width == 2400 && b.height == 1800 && !corner.empty() && corner[0] == kPage;
  })) << box(w);
  shot(w, "viewer-full-screen.png");
  keys({XK_Escape});
  keys({XK_x});
  ASSERT_TRUE(eventually([&] { return logged("kavro-s/1 to https://example.com/keydown/KeyX"); })) << log();
  EXPECT_TRUE(in_state(w, "_NET_WM_STATE_FULLSCREEN"));
  keys({XK_F11});
  ASSERT_TRUE(eventually([&] { return !in_state(w, "_NET_WM_STATE_FULLSCREEN"); })) << log();
  ASSERT_TRUE(eventually([&] { return logged("released keys"); })) << log();
  // Back where it was, at its size.
  EXPECT_TRUE(eventually([&] { return box(w) == before; })) << box(w) << " was " << before;
  shot(w, "viewer-full-screen-left.png");
  EXPECT_EQ(count("capturing keys in fullscreen"), 1u) << log();
  // The key is the window's, not the page's: the page never had it.
  EXPECT_FALSE(logged("keydown/F11")) << log();
  EXPECT_FALSE(wait_for(viewer, 0ms));
}

}  // namespace
