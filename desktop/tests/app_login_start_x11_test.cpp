// vellmar-desktop started as the login item starts it ("--tray") on a desktop where no
// notification area shows its icon (none answers, or one takes the icon and never lists it):
// an icon nobody sees would leave the program out of reach, so the window comes up minimised
// (in the window list, never on the screen) and the log says so once it is known; where nothing
// can minimise it, it stays hidden, as closing it does there, and the log says only that. A
// second start shows it; a notification area that comes later takes the window when it is
// closed, one that does not list the icon never does. Where the session bus answers late, the
// window stays in the notification area once the icon comes (that program runs in this
// process, so that its service manager can be a stand-in). Pictures of the minimised start at
// 1280 x 800 and 780 x 540 go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run/run.h"
#include "sys/tools.h"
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

const std::string kNoArea = "started with --tray, but no notification area shows vellmar's icon";
const std::string kStartLine = kNoArea + " — vellmar starts minimised and keeps running";
const std::string kHiddenLine = kNoArea +
                                ", and this desktop cannot minimise the window, so it is hidden; vellmar keeps running — "
                                "start vellmar again to show it";
const std::string kMinimisedClose = "no notification area shows vellmar's icon: closing the window minimises vellmar";

// How often the text comes in the log.
int count_in(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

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

// The program's word that the area lists its icon, once per time it comes to list it.
const std::string kListed = "the notification area shows vellmar's icon: closing the window hides it there";

// Closes the shown window `w` once the program has heard, for the `listings`th time, that a
// notification area lists the icon; true when that one close took it to the icon (hidden, not
// minimised). A close that went another way is reported as it went, never made again.
bool close_to_the_icon(AppEnv& env, Display* x, Window w, int listings) {
  if (!eventually([&] { return count_in(slurp(env.log()), kListed) >= listings; })) {
    std::fprintf(stderr, "the program never heard the area list its icon (%d time(s))\n", listings);
    return false;
  }
  const int before = count_in(slurp(env.log()), kMinimisedClose);
  request_close(x, w);
  if (!eventually([&] { return !viewable(x, w) || count_in(slurp(env.log()), kMinimisedClose) > before; })) {
    std::fprintf(stderr, "the close left the window up\n");
    return false;
  }
  // The close's line comes before the window goes.
  if (count_in(slurp(env.log()), kMinimisedClose) > before || wm_state(x, w) == 3) {
    std::fprintf(stderr, "the close minimised the window (WM_STATE %ld) instead of hiding it to the icon\n",
                 static_cast<long>(wm_state(x, w)));
    return false;
  }
  return true;
}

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
    // Said once the window manager had its time.
    EXPECT_TRUE(eventually([&] { return slurp(env.log()).find(kStartLine) != std::string::npos; })) << slurp(env.log());
    EXPECT_EQ(slurp(env.log()).find("staying in the notification area"), std::string::npos) << slurp(env.log());
    // A minimised window is one the person can reach: its marker is written, as the program's.
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me && slurp(tray_pid) == me; }));
    // Past the wait for a window manager: still minimised, and it never came up on the screen.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(wm_state(x, w), 3);
    EXPECT_FALSE(viewable(x, w));
    EXPECT_FALSE(maps.shown(x, w)) << "the window came up before it was minimised";
    EXPECT_EQ(slurp(env.log()).find("so it is hidden"), std::string::npos) << slurp(env.log());
    EXPECT_EQ(count_in(slurp(env.log()), kNoArea), 1) << slurp(env.log());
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
    EXPECT_TRUE(close_to_the_icon(env, x, w, 1)) << slurp(env.log()) << "\nthe notification area's log:\n"
                                              << slurp(env.dir() / "tray.txt.log");
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));
    EXPECT_TRUE(env.tray_click("open vellmar"));
    EXPECT_TRUE(eventually([&] { return viewable(x, w); })) << slurp(env.log());

    EXPECT_EQ(app.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(gui_pid));
    EXPECT_FALSE(std::filesystem::exists(tray_pid));
  }
}

// Where nothing minimises the window (no window manager, or one that never answers), the start
// leaves it hidden, as a close hides it there: the log says so in one line, and a second start
// shows it.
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
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == 0; }));
    EXPECT_TRUE(eventually([&] { return slurp(tray_pid) == me; }));
    EXPECT_EQ(slurp(gui_pid), "");
    // Without a manager the window never comes up; one that never answers is given its time
    // with the window up, as nothing holds it back.
    EXPECT_EQ(maps.shown(x, find_named(x, "vellmar")), c.silent_manager);
    // Past the window manager's time: the start was told once, and only as it went.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(count_in(slurp(env.log()), kNoArea), 1) << slurp(env.log());
    EXPECT_EQ(slurp(env.log()).find("starts minimised"), std::string::npos) << slurp(env.log());
    ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << slurp(env.log());

    Desktop second({});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") != 0; })) << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
    EXPECT_EQ(app.stop(), 0);
  }
}

// A notification area that answers and takes the icon's registration but never lists the
// icon does not show it: the start minimises the window as where none answers, and so does
// every close.
TEST(AppLoginStart, AnAreaThatNeverListsTheIconCountsAsNone) {
  AppEnv env({.window_manager = true}, false);
  vellmar::testing::dbus::PyService host(AppEnv::script("tray_watcher.py"),
                                         {(env.dir() / "tray.txt").native(), "--unlisted"},
                                         (env.dir() / "tray.txt.log").native());
  ASSERT_TRUE(host.ready()) << host.log();
  Display* x = env.x().connect();
  MapWatch maps(env.x().display());

  Desktop app({"--tray"});
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && wm_state(x, w) == 3; }))
      << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
  EXPECT_TRUE(eventually([&] { return slurp(env.log()).find(kStartLine) != std::string::npos; })) << slurp(env.log());
  EXPECT_EQ(slurp(env.log()).find("staying in the notification area"), std::string::npos) << slurp(env.log());
  EXPECT_FALSE(maps.shown(x, w)) << "the window came up before it was minimised";
  // The host took the icon's registration, and only does not list it.
  EXPECT_NE(host.log().find("took :"), std::string::npos) << host.log();

  Desktop second({});
  EXPECT_EQ(second.wait(60s), 0);
  ASSERT_TRUE(eventually([&] { return restored(x, w); })) << "WM_STATE " << wm_state(x, w);
  request_close(x, w);
  EXPECT_TRUE(eventually([&] { return wm_state(x, w) == 3; })) << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
  EXPECT_EQ(count_in(slurp(env.log()), kMinimisedClose), 1) << slurp(env.log());
  with_window_list(x, [&] {
    EXPECT_FALSE(testsupport::capture_screen("desktop-unlisting-area-close-minimised-window-list.png").empty());
  });
  // The icon is made again and again while the area does not list it (each one registers
  // there); the log says so once.
  auto registrations = [&] { return count_in(host.log(), "took :"); };
  EXPECT_TRUE(eventually([&] { return registrations() >= 3; }, 120s)) << host.log();
  EXPECT_EQ(count_in(slurp(env.log()), "made it again"), 1) << slurp(env.log());
  EXPECT_EQ(app.stop(), 0);
}

// A window hidden to the icon comes back when the icon is no longer listed (the area ended: a
// panel that crashed, a desktop without one): minimised where a window manager minimises it,
// shown where nothing does, and the log says so once. An area that lists the icon again takes
// the window at the next close. Pictures go to <build>/artifacts.
TEST(AppLoginStart, AWindowHiddenToTheIconComesBackWhenTheAreaEnds) {
  const std::string back = "the notification area no longer shows vellmar's icon";
  struct Case {
    const char* name;
    bool manager;
  };
  for (const Case c : {Case{"a window manager", true}, Case{"no window manager", false}}) {
    SCOPED_TRACE(c.name);
    AppEnv env({.width = 1280, .height = 800, .window_manager = c.manager});
    Display* x = env.x().connect();
    const auto gui_pid = env.root() / "tmp" / "gui.pid";
    Desktop app({});
    const std::string me = std::to_string(app.pid);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && viewable(x, w); })) << slurp(env.log());
    std::string menu;
    ASSERT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label open vellmar") != std::string::npos; }))
        << menu;
    ASSERT_TRUE(close_to_the_icon(env, x, w, 1)) << slurp(env.log());
    ASSERT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));

    env.stop_tray_host();
    if (c.manager) {
      EXPECT_TRUE(eventually([&] { return wm_state(x, w) == 3 && in_state(x, w, "_NET_WM_STATE_HIDDEN"); }))
          << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
      EXPECT_TRUE(eventually([&] {
        return slurp(env.log()).find(back + " — the window is back, minimised; vellmar keeps running") != std::string::npos;
      })) << slurp(env.log());
      with_window_list(x, [&] {
        EXPECT_FALSE(testsupport::capture_screen("desktop-area-ended-window-back-minimised.png").empty());
      });
    } else {
      EXPECT_TRUE(eventually([&] { return viewable(x, w); })) << slurp(env.log());
      EXPECT_TRUE(eventually([&] {
        return slurp(env.log()).find(back + ", and this desktop cannot minimise the window, so it is shown; vellmar keeps "
                                            "running") != std::string::npos;
      })) << slurp(env.log());
      std::this_thread::sleep_for(2s);
      EXPECT_FALSE(testsupport::capture_screen("desktop-area-ended-window-back-shown.png").empty());
    }
    // The person can reach it as the program's window: its marker is written.
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; })) << slurp(env.log());

    // An area again: once it lists the icon, the close hides the window to it again.
    env.start_tray_host();
    ASSERT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label open vellmar") != std::string::npos; }))
        << menu << slurp(env.log());
    if (c.manager) {
      Desktop show({});
      EXPECT_EQ(show.wait(60s), 0);
    }
    ASSERT_TRUE(eventually([&] { return viewable(x, w); })) << slurp(env.log());
    EXPECT_TRUE(close_to_the_icon(env, x, w, 2)) << slurp(env.log());
    EXPECT_TRUE(env.tray_click("open vellmar"));
    EXPECT_TRUE(eventually([&] { return viewable(x, w); })) << slurp(env.log());
    EXPECT_EQ(count_in(slurp(env.log()), back), 1) << slurp(env.log());
    EXPECT_EQ(app.stop(), 0);
  }
}

// The time a bus call of the notification-area library waits for its answer (GLib's default).
constexpr auto kLibraryCallWait = 25s;

// Sends the stopped bus daemon on when the test leaves, also after a failed assertion: a
// stopped daemon would not end.
struct Continues {
  pid_t daemon;
  ~Continues() { kill(daemon, SIGCONT); }
};

// The session bus stops answering as the icon is made, for longer than the library waits for
// an answer: its look-up of the notification area fails for good. The icon is made again once
// the bus answers, the start stays in the notification area, and closing the window that a
// second start showed hides it to the icon.
TEST(AppLoginStart, OnABusThatAnswersLateTheIconComesAndTheCloseHidesToIt) {
  AppEnv env({.window_manager = true});
  const pid_t daemon = env.session().bus().pid();
  Continues continues{daemon};
  // The service manager's stand-in, asked for the icon's first reading right before the icon
  // is made: the first time, it stops the bus. The service runs, so that no notice of the
  // program's waits on the stopped bus meanwhile (a wait on the loop's thread would hold back
  // the library's own time-out).
  const auto stopped = env.dir() / "bus-stopped";
  testsupport::write_script(env.dir() / "systemctl",
                            "mkdir '" + stopped.native() + "' 2>/dev/null && kill -STOP " + std::to_string(daemon) +
                                "\nprintf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  Display* x = env.x().connect();
  std::string menu;
  bool stayed = false, shown = false, to_the_icon = false;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      if (eventually([&] { return std::filesystem::exists(stopped); })) {
        std::this_thread::sleep_for(kLibraryCallWait + 5s);
        kill(daemon, SIGCONT);
        stayed = eventually([&] {
          return slurp(env.log()).find("started with --tray — staying in the notification area") != std::string::npos;
        });
        if (eventually([&] { return (menu = env.tray_menu()).find("label exit\n") != std::string::npos; })) {
          // The icon's menu as the notification area pops it up.
          testsupport::write_file(env.dir() / "tray.dump", menu);
          vellmar::testing::dbus::PyService picture(std::string(std::getenv("VELLMAR_SOURCE_DIR")) +
                                                        "/desktop/tests/tray_menu_window.py",
                                                    {(env.dir() / "tray.dump").native()},
                                                    (env.dir() / "menu.log").native());
          std::this_thread::sleep_for(1s);
          testsupport::capture_screen("desktop-late-bus-tray-menu.png");
        }
        Desktop second({});
        second.wait(60s);
        Window w = 0;
        shown = eventually([&] { return (w = find_named(x, "vellmar")) && restored(x, w); });
        if (shown) {
          request_close(x, w);
          to_the_icon = eventually([&] { return !viewable(x, w) && wm_state(x, w) != 3; });
          testsupport::capture_screen("desktop-late-bus-closed-to-the-icon.png");
        }
      }
      dp->app->exit(0);
    });
  };
  std::string exe = testsupport::desktop_exe();
  char* argv[] = {exe.data(), const_cast<char*>("--tray"), nullptr};
  EXPECT_EQ(run::run(2, argv, hooks), 0);
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(std::filesystem::exists(stopped)) << "the bus was never stopped\n" << slurp(env.log());
  EXPECT_NE(menu.find("label exit\n"), std::string::npos) << menu << slurp(env.log());
  EXPECT_TRUE(stayed) << slurp(env.log());
  EXPECT_EQ(slurp(env.log()).find(kNoArea), std::string::npos) << slurp(env.log());
  EXPECT_TRUE(shown) << slurp(env.log());
  EXPECT_TRUE(to_the_icon) << slurp(env.log());
  EXPECT_EQ(slurp(env.log()).find(kMinimisedClose), std::string::npos) << slurp(env.log());
}

}  // namespace
