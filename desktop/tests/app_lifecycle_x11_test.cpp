// vellmar-desktop as a process: start in the notification area, a second start that shows the
// window, closing that hides it and saves the layout, and an explicit exit that clears the
// markers; without a notification area closing the window minimises it (or, where nothing can
// minimise it, hides it) and the program keeps running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "testing/x11/wm_state.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using namespace testsupport::x11;
using vellmar::testing::x11::in_state;
using testsupport::eventually;
using testsupport::slurp;
using Desktop = testsupport::DesktopProcess;

TEST(AppLifecycle, TrayStartSecondStartCloseAndExit) {
  AppEnv env;
  Display* x = env.x().connect();
  const auto tray_pid = env.root() / "tmp" / "tray.pid";
  const auto gui_pid = env.root() / "tmp" / "gui.pid";

  Desktop first({"--tray"});
  const std::string me = std::to_string(first.pid);
  ASSERT_TRUE(eventually([&] { return slurp(tray_pid) == me; })) << slurp(env.log());
  ASSERT_TRUE(eventually([&] { return slurp(env.log()).find("started with --tray — staying in the notification area") !=
                                      std::string::npos; }));
  EXPECT_EQ(slurp(gui_pid), "");
  EXPECT_EQ(find_window(x, "vellmar"), 0u);

  // The icon registered with the notification area; its menu reads back as built, and a
  // status code keeps its underscore (no service manager knows the service: not installed).
  std::string menu;
  // (The first read may still be the placeholder when the service manager answers slowly.)
  EXPECT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label service: not installed") != std::string::npos; }))
      << menu;
  EXPECT_NE(menu.find("label vellmar v4.1.24\nlabel hostname: " + testsupport::machine_name() +
                      "\nlabel service: not installed\n"
                      "label status: unknown\n"),
            std::string::npos)
      << menu;
  EXPECT_NE(menu.find("label kavro\nlabel open vellmar\nlabel restart service\nlabel start on login\nlabel exit"),
            std::string::npos)
      << menu;

  // Arguments that only look like "--tray" do not keep the window hidden.
  Desktop second({"--tray=1", "--TRAY"});
  EXPECT_EQ(second.wait(60s), 0);
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; }));
  // The configured 1060 × 640 does not fit this 800 × 600 screen: the window is brought within
  // it (its minimum, 780 × 540, fits).
  EXPECT_TRUE(eventually([&] {
    auto g = geometry(x, w);
    return g.width == 800 && g.height == 600 && g.x == 0 && g.y == 0;
  })) << geometry(x, w).width << "x" << geometry(x, w).height;
  EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
  // The frame is painted in the appearance's colour before and under the page (the desktop
  // states no preference here: light).
  EXPECT_TRUE(eventually([&] { return pixel_at_centre(x, w) == 0xf4f7fb; })) << std::hex << pixel_at_centre(x, w);

  // Closing only hides, saves the layout and drops the window's marker.
  request_close(x, w);
  EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == 0; }));
  EXPECT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return slurp(env.layout()).find("\"window\": {") != std::string::npos; }));
  EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0) << "closing the window ended the program";

  // An explicit exit: the markers go, the process ends with 0.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(tray_pid));
  EXPECT_FALSE(std::filesystem::exists(gui_pid));
}

// A desktop that shows no tray icons, under a window manager: closing the window minimises
// it (it stays in the window list) and the program goes on with the service's jobs; a second
// start brings the window back. Pictures of both at two screen sizes go to <build>/artifacts.
class NoNotificationArea : public ::testing::TestWithParam<std::pair<unsigned, unsigned>> {};

TEST_P(NoNotificationArea, ClosingTheWindowMinimisesItAndTheProgramKeepsWorking) {
  const auto [width, height] = GetParam();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  AppEnv env({.width = width, .height = height, .window_manager = true}, false);
  const auto shown = env.dir() / "notifications.jsonl";
  vellmar::testing::dbus::PyService notifications(AppEnv::script("fake_notifications.py"), {shown.native()},
                                                  (env.dir() / "notifications.log").native());
  ASSERT_TRUE(notifications.ready()) << notifications.log();
  Display* x = env.x().connect();
  const auto tray_pid = env.root() / "tmp" / "tray.pid";
  const auto gui_pid = env.root() / "tmp" / "gui.pid";

  Desktop app({});
  const std::string me = std::to_string(app.pid);
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && viewable(x, w) && wm_state(x, w) == 1; }))
      << slurp(env.log());
  ASSERT_TRUE(eventually([&] { return slurp(gui_pid) == me && slurp(tray_pid) == me; }));

  request_close(x, w);
  EXPECT_TRUE(eventually([&] { return wm_state(x, w) == 3 && in_state(x, w, "_NET_WM_STATE_HIDDEN"); }))
      << "WM_STATE " << wm_state(x, w) << "\n" << slurp(env.log());
  EXPECT_NE(slurp(env.log()).find("no notification area shows vellmar's icon: closing the window minimises vellmar, which keeps "
                                  "running"),
            std::string::npos)
      << slurp(env.log());
  // Past the wait for the window manager: still minimised, not hidden, and still running.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(wm_state(x, w), 3);
  ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << "closing the window ended the program\n" << slurp(env.log());
  // A minimised window is still one the person can reach: its marker stays, as the program's.
  EXPECT_EQ(slurp(gui_pid), me);
  EXPECT_EQ(slurp(tray_pid), me);
  EXPECT_EQ(slurp(env.log()).find("so it is hidden"), std::string::npos);

  // The service's jobs are still served.
  const std::string id = "abcdef00000000000000000000000002";
  std::filesystem::create_directories(env.root() / "ipc" / "jobs");
  testsupport::write_file(env.root() / "job.tmp", R"({"id":")" + id + R"(","type":"notify","title":"vellmar — t","body":"b"})");
  std::filesystem::rename(env.root() / "job.tmp", env.root() / "ipc" / "jobs" / (id + ".json"));
  EXPECT_TRUE(eventually([&] { return slurp(env.root() / "ipc" / "results" / id / "result.json") == "{}"; }))
      << slurp(env.log());
  EXPECT_NE(slurp(shown).find("vellmar \\u2014 t"), std::string::npos) << slurp(shown);

  EXPECT_FALSE(testsupport::capture_screen("desktop-closed-no-tray-" + size + ".png").empty());
  // The window manager's list of windows (a middle press on the desktop) still holds it.
  with_window_list(x, [&] { EXPECT_FALSE(testsupport::capture_screen("desktop-closed-window-list-" + size + ".png").empty()); });

  // A second start brings the minimised window back: shown, no longer minimised, focused.
  Desktop second({});
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_TRUE(eventually([&] { return restored(x, w); }))
      << "WM_STATE " << wm_state(x, w);
  EXPECT_TRUE(eventually([&] { return active_window(x) == w; })) << active_window(x) << " is active, not " << w;
  EXPECT_EQ(slurp(gui_pid), me);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(testsupport::capture_screen("desktop-second-start-" + size + ".png").empty());

  EXPECT_EQ(app.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(gui_pid));
  EXPECT_FALSE(std::filesystem::exists(tray_pid));
}

INSTANTIATE_TEST_SUITE_P(Screens, NoNotificationArea,
                         ::testing::Values(std::pair<unsigned, unsigned>{1280, 800}, std::pair<unsigned, unsigned>{780, 540}),
                         [](const auto& info) { return std::to_string(info.param.first) + "x" + std::to_string(info.param.second); });

// Where nothing minimises the window (no window manager, or one that leaves the request
// unanswered), closing it hides it instead: the program keeps running, and a second start
// shows the window.
TEST(AppLifecycle, WithoutANotificationAreaOrAMinimisingWindowManagerClosingHidesTheWindow) {
  struct Case {
    const char* name;
    bool silent_manager;  // holds the screen's window-manager selection and does nothing
    bool stale_list;      // the window still carries the allowed actions of a manager that left
  };
  for (const Case c : {Case{"no window manager", false, false}, Case{"a window manager that left", false, true},
                       Case{"a window manager that never minimises", true, false}}) {
    SCOPED_TRACE(c.name);
    AppEnv env({}, false);
    Display* x = env.x().connect();
    if (c.silent_manager) hold_window_manager_selection(x);
    const auto tray_pid = env.root() / "tmp" / "tray.pid";
    const auto gui_pid = env.root() / "tmp" / "gui.pid";
    Desktop app({});
    const std::string me = std::to_string(app.pid);
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; })) << slurp(env.log());
    ASSERT_TRUE(eventually([&] { return slurp(gui_pid) == me && slurp(tray_pid) == me; }));
    if (c.stale_list) leave_stale_allowed_actions(x, w);
    RootWatch seen(env.x().display(), w);
    const auto asked = std::chrono::steady_clock::now();
    request_close(x, w);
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
    EXPECT_NE(slurp(env.layout()).find("\"window\": {"), std::string::npos) << slurp(env.layout());
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(waitpid(app.pid, nullptr, WNOHANG), 0) << "closing the window ended the program\n" << slurp(env.log());
    EXPECT_EQ(slurp(tray_pid), me);

    Desktop second({});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") != 0; }));
    EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
    EXPECT_EQ(app.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(gui_pid));
    EXPECT_FALSE(std::filesystem::exists(tray_pid));
  }
}

}  // namespace
