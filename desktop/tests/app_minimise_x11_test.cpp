// vellmar-desktop as a process where nothing minimises its window (no window manager, one
// that left, one that never minimises): the page's minimise button hides the window as
// closing it does, with the same line in the log, and the program keeps running; a second
// start shows the window again where it was. Pictures at 1280 x 800 and 780 x 540 go to <build>/artifacts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using namespace testsupport::x11;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;
using Desktop = testsupport::DesktopProcess;

// Whether the page has drawn its minus sign at (x, y) of the window: something darker than
// the frame's light colour, which is all there is before the page.
bool drawn_at(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x - 6, y - 2, 12, 5, AllPlanes, ZPixmap);
  if (!img) return false;
  bool dark = false;
  for (int j = 0; j < 5 && !dark; ++j)
    for (int i = 0; i < 12 && !dark; ++i) dark = (XGetPixel(img, i, j) & 0xff) < 0xc0;
  XDestroyImage(img);
  return dark;
}

unsigned long pixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

TEST(AppMinimise, WhereNothingMinimisesTheWindowThePagesMinimiseHidesItAsClosingDoes) {
  struct Case {
    const char* name;
    unsigned width, height;  // the screen
    bool silent_manager;     // holds the screen's window-manager selection and does nothing
    bool stale_list;         // the window still carries the allowed actions of a manager that left
  };
  for (const Case c : {Case{"no window manager", 1280, 800, false, false},
                       Case{"no window manager", 780, 540, false, false},
                       Case{"a window manager that left", 800, 600, false, true},
                       Case{"a window manager that never minimises", 800, 600, true, false}}) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(std::string(c.name) + " " + size);
    AppEnv env({.width = c.width, .height = c.height}, false);
    Display* x = env.x().connect();
    if (c.silent_manager) hold_window_manager_selection(x);
    const auto gui_pid = env.root() / "tmp" / "gui.pid";
    Desktop app({});
    const std::string me = std::to_string(app.pid);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; })) << slurp(env.log());
    ASSERT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
    if (c.stale_list) leave_stale_allowed_actions(x, w);
    // The page's buttons, 46 px each at the right end of its 40 px header: minimise, maximise,
    // close.
    const auto g = geometry(x, w);
    const int bx = int(g.width) - 46 * 3 + 23, by = 20;
    ASSERT_TRUE(eventually([&] { return drawn_at(x, w, bx, by); })) << slurp(env.log());
    // The page settles in its layout.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(eventually([&] { return drawn_at(x, w, bx, by); })) << slurp(env.log());
    if (c.width != 800) {
      EXPECT_FALSE(testsupport::capture_screen("desktop-minimise-before-" + size + ".png").empty());
    }
    // The page follows the pointer: the button under it takes its hover colour, unlike the
    // header's empty middle. A busy page may still be laying out when the pointer comes, and
    // takes up where it is only at its next move: the pointer stirs on the button until then.
    int stir = 0;
    ASSERT_TRUE(eventually([&] {
      XTestFakeMotionEvent(x, -1, g.x + bx + (stir++ % 2) * 2, g.y + by, CurrentTime);
      XFlush(x);
      std::this_thread::sleep_for(100ms);
      return pixel(x, w, bx - 18, by + 14) != pixel(x, w, int(g.width) / 2, by + 14);
    })) << slurp(env.log());

    RootWatch seen(env.x().display(), w);
    const auto asked = std::chrono::steady_clock::now();
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    // A manager that might minimise the window is asked to and given its time first: the
    // program's loop still answers it with the window up. Without one the window goes at once,
    // with no request that would start that wait.
    if (c.silent_manager) {
      EXPECT_TRUE(eventually([&] { return seen.seen().starts_with("minimise"); })) << seen.seen();
      seen.ping();
    }
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == 0; })) << slurp(env.log());
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return seen.seen().ends_with("unmap"); })) << seen.seen();
    EXPECT_EQ(seen.seen(), c.silent_manager ? "minimise pong unmap" : "unmap");
    // The manager's time is given in full; seen late, the window only seems to go later.
    if (c.silent_manager) {
      EXPECT_GE(gone - asked, testsupport::kLeastWaitForAManager)
          << std::chrono::duration_cast<std::chrono::milliseconds>(gone - asked).count() << " ms";
    }
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));
    EXPECT_TRUE(eventually([&] {
      return slurp(env.log()).find("this desktop cannot minimise the window, so it is hidden; vellmar keeps running — "
                                   "start vellmar again to show it") != std::string::npos;
    })) << slurp(env.log());
    if (c.width != 800) {
      EXPECT_FALSE(testsupport::capture_screen("desktop-minimise-hidden-" + size + ".png").empty());
    }
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << "minimising the window ended the program\n" << slurp(env.log());

    Desktop second({});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == w; }));
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
    // Where it was.
    const auto back = geometry(x, w);
    EXPECT_EQ(back.x, g.x);
    EXPECT_EQ(back.y, g.y);
    EXPECT_EQ(app.stop(), 0);
  }
}

}  // namespace
