// vellmar-desktop started as the login item starts it ("--tray") on a desktop where no
// notification area answers: an icon nobody sees would leave the program out of reach, so the
// window comes up minimised (in the window list, never on the screen) and the log says so; where
// nothing can minimise it, it stays hidden, as closing it does there. A second start shows it; a
// notification area that comes later takes the window when it is closed. Pictures of the
// minimised start at 1280 x 800 and 780 x 540 go to <build>/artifacts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "testing/x11/wm_state.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport::x11;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;
using vellmar::testing::x11::in_state;
using Desktop = testsupport::DesktopProcess;

const std::string kStartLine =
    "started with --tray, but no notification area answers — vellmar starts minimised and keeps running";
const std::string kHiddenLine =
    "this desktop cannot minimise the window, so it is hidden; vellmar keeps running — start vellmar again to show it";

// Every window mapped straight under the root from the watch's start on (a window manager's
// frame, or a window that nothing manages). A connection of its own.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MapWatch() {
    if (d_) XCloseDisplay(d_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // Whether the window `w` came up on the screen: mapped itself, or inside a frame that was.
  bool shown(Display* d, Window w) {
    if (!d_) return true;
    if (!w) return false;  // no such window at all
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MapNotify) mapped_.push_back(e.xmap.window);
    }
    for (Window m : mapped_)
      if (m == w || find_named(d, "vellmar", m) == w) return true;
    return false;
  }

 private:
  Display* d_;
  std::vector<Window> mapped_;
};

TEST(AppLoginStart, WithoutANotificationAreaTheWindowStartsMinimised) {
  for (const auto& [width, height] : {std::pair{1280u, 800u}, std::pair{780u, 540u}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    AppEnv env({.width = width, .height = height, .window_manager = true}, false);
    Display* x = env.x().connect();
    const auto tray_pid = env.root() / "tmp" / "tray.pid";
    const auto gui_pid = env.root() / "tmp" / "gui.pid";
    MapWatch maps(env.x().display());

    Desktop app({"--tray"});
    const std::string me = std::to_string(app.pid);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && wm_state(x, w) == 3; }))
        << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
    EXPECT_TRUE(in_state(x, w, "_NET_WM_STATE_HIDDEN"));
    EXPECT_NE(slurp(env.log()).find(kStartLine), std::string::npos) << slurp(env.log());
    EXPECT_EQ(slurp(env.log()).find("staying in the notification area"), std::string::npos) << slurp(env.log());
    // A minimised window is one the person can reach: its marker is written, as the program's.
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me && slurp(tray_pid) == me; }));
    // Past the wait for a window manager: still minimised, and it never came up on the screen.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(wm_state(x, w), 3);
    EXPECT_FALSE(viewable(x, w));
    EXPECT_FALSE(maps.shown(x, w)) << "the window came up before it was minimised";
    EXPECT_EQ(slurp(env.log()).find("so it is hidden"), std::string::npos) << slurp(env.log());
    ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << slurp(env.log());

    EXPECT_FALSE(testsupport::capture_screen("desktop-login-start-minimised-" + size + ".png").empty());
    // The window manager's list of windows (a middle press on the desktop) holds it.
    with_window_list(x, [&] { EXPECT_FALSE(testsupport::capture_screen("desktop-login-start-window-list-" + size + ".png").empty()); });

    // A second start shows it: up, no longer minimised, focused.
    Desktop second({});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return restored(x, w); }))
        << "WM_STATE " << wm_state(x, w);
    EXPECT_TRUE(eventually([&] { return active_window(x) == w; })) << active_window(x) << " is active, not " << w;
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(testsupport::capture_screen("desktop-login-start-second-start-" + size + ".png").empty());

    // A notification area that comes now is followed as the close button follows it: the icon
    // registers there, and closing the window hides it to the icon instead of minimising it.
    env.start_tray_host();
    std::string menu;
    EXPECT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label open vellmar") != std::string::npos; }))
        << menu;
    // The program asks the notification area with a short bound; a loaded machine may keep the
    // answer past it, and that close minimises the window as where none answers. Such a close
    // is made again once a start has shown the window, and the test's output says so.
    const std::string minimised = "no notification area to stay in: closing the window minimises vellmar";
    auto minimised_closes = [&] {
      const std::string log = slurp(env.log());
      int n = 0;
      for (auto at = log.find(minimised); at != std::string::npos; at = log.find(minimised, at + 1)) ++n;
      return n;
    };
    bool to_the_icon = false;
    int again = 0;
    for (const auto until = std::chrono::steady_clock::now() + 60s; !to_the_icon && std::chrono::steady_clock::now() < until;) {
      const int before = minimised_closes();
      request_close(x, w);
      ASSERT_TRUE(eventually([&] {
        to_the_icon = !viewable(x, w) && wm_state(x, w) != 3;
        return to_the_icon || minimised_closes() > before;
      })) << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
      if (to_the_icon) break;
      ++again;
      Desktop show({});
      EXPECT_EQ(show.wait(60s), 0);
      ASSERT_TRUE(eventually([&] { return viewable(x, w) && wm_state(x, w) == 1; })) << "WM_STATE " << wm_state(x, w);
    }
    std::fprintf(stderr, "closing with a notification area: made again %d times\n", again);
    EXPECT_TRUE(to_the_icon) << slurp(env.log()) << "\nthe notification area's log:\n" << slurp(env.dir() / "tray.txt.log");
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));
    EXPECT_TRUE(env.tray_click("open vellmar"));
    EXPECT_TRUE(eventually([&] { return viewable(x, w); })) << slurp(env.log());

    EXPECT_EQ(app.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(gui_pid));
    EXPECT_FALSE(std::filesystem::exists(tray_pid));
  }
}

// Where nothing minimises the window (no window manager, or one that never answers), the start
// leaves it hidden, as a close hides it there: the log says so, and a second start shows it.
TEST(AppLoginStart, WhereNothingMinimisesTheWindowTheStartLeavesItHidden) {
  struct Case {
    const char* name;
    bool silent_manager;  // holds the screen's window-manager selection and does nothing
  };
  for (const Case c : {Case{"no window manager", false}, Case{"a window manager that never minimises", true}}) {
    SCOPED_TRACE(c.name);
    AppEnv env({}, false);
    Display* x = env.x().connect();
    if (c.silent_manager) hold_window_manager_selection(x);
    const auto tray_pid = env.root() / "tmp" / "tray.pid";
    const auto gui_pid = env.root() / "tmp" / "gui.pid";
    MapWatch maps(env.x().display());

    Desktop app({"--tray"});
    const std::string me = std::to_string(app.pid);
    ASSERT_TRUE(eventually([&] { return slurp(env.log()).find(kHiddenLine) != std::string::npos; })) << slurp(env.log());
    EXPECT_NE(slurp(env.log()).find(kStartLine), std::string::npos) << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == 0; }));
    EXPECT_TRUE(eventually([&] { return slurp(tray_pid) == me; }));
    EXPECT_EQ(slurp(gui_pid), "");
    // Without a manager the window never comes up; one that never answers is given its time
    // with the window up, as nothing holds it back.
    EXPECT_EQ(maps.shown(x, find_named(x, "vellmar")), c.silent_manager);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << slurp(env.log());

    Desktop second({});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") != 0; })) << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
    EXPECT_EQ(app.stop(), 0);
  }
}

}  // namespace
