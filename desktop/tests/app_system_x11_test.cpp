// vellmar-desktop as a process against the system around it, each observed from outside: the
// appearance portal, the notification service, the notification area's menu (that program runs
// in this process, so that its service manager can be a stand-in), the icon in an area that
// refuses it at first, the window's remembered layout on the screen, the X screen saver while
// the screens are kept awake, and the login item's autostart entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run/run.h"
#include "sys/tools.h"
#include "testing/dbus/py_service.h"
// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"
#include <X11/extensions/scrnsaver.h>

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;
using testsupport::write_file;
using namespace testsupport::x11;

// A stand-in service from testing/dbus/ on the test's bus.
vellmar::testing::dbus::PyService service(AppEnv& env, const std::string& script, std::vector<std::string> args) {
  return vellmar::testing::dbus::PyService(AppEnv::script(script), std::move(args),
                                           (env.dir() / (script + ".log")).native());
}

using Desktop = testsupport::DesktopProcess;

// The service manager's fake says the service runs (for the program run in this process).
void service_runs(AppEnv& env) {
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
}

void status_document(AppEnv& env, const std::string& json) {
  std::filesystem::create_directories(env.root() / "tmp");
  write_file(env.root() / "tmp" / "status.tmp", json);
  std::filesystem::rename(env.root() / "tmp" / "status.tmp", env.root() / "tmp" / "service_status.json");
}

std::string health(const std::string& code) {
  return R"({"service":{"running":true},"health":{"status":"error","error_code":")" + code +
         R"(","error_message":"m"}})";
}

TEST(AppSystem, AppearanceFollowsThePortal) {
  AppEnv env;
  auto portal = service(env, "fake_portal.py", {"2"});  // the desktop prefers light
  ASSERT_TRUE(portal.ready()) << portal.log();
  Display* x = env.x().connect();
  Desktop app({});
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; })) << slurp(env.log());
  EXPECT_TRUE(eventually([&] { return brightness_at_centre(x, w) > 200; })) << brightness_at_centre(x, w);
  // Each flip of the desktop's preference repaints the window and the page.
  for (auto [scheme, dark] : {std::pair{"1", true}, {"2", false}, {"1", true}}) {
    ASSERT_TRUE(portal.send(scheme));
    EXPECT_TRUE(eventually([&, dark = dark] {
      int b = brightness_at_centre(x, w);
      return dark ? (b >= 0 && b < 60) : b > 200;
    }))
        << "scheme " << scheme << ": brightness " << brightness_at_centre(x, w);
  }
}

TEST(AppSystem, NotificationsReachTheNotificationService) {
  AppEnv env;
  const auto shown = env.dir() / "notifications.jsonl";
  auto notifications = service(env, "fake_notifications.py", {shown.native()});
  ASSERT_TRUE(notifications.ready()) << notifications.log();
  Desktop app({"--tray"});
  // The service hands the session a notice as a job.
  const std::string id = "abcdef00000000000000000000000001";
  std::filesystem::create_directories(env.root() / "ipc" / "jobs");
  write_file(env.root() / "job.tmp",
             R"({"id":")" + id + R"(","type":"notify","title":"vellmar — update","body":"restart at 5 & 6 <pm>"})");
  std::filesystem::rename(env.root() / "job.tmp", env.root() / "ipc" / "jobs" / (id + ".json"));
  ASSERT_TRUE(eventually([&] { return !slurp(shown).empty(); })) << slurp(env.log()) << notifications.log();
  EXPECT_EQ(slurp(shown), R"({"app": "vellmar", "summary": "vellmar \u2014 update", "body": "restart at 5 & 6 <pm>"})"
                          "\n");
  EXPECT_TRUE(eventually([&] { return slurp(env.root() / "ipc" / "results" / id / "result.json") == "{}"; }));
}

// A machine where no service manager knows the service: the notice says so (not a stop the
// system would mend), and the Mac's tools found on the search path are never started.
TEST(AppSystem, NoServiceHereHasItsOwnNoticeAndNoMacToolRuns) {
  AppEnv env;
  const auto shown = env.dir() / "notifications.jsonl";
  auto notifications = service(env, "fake_notifications.py", {shown.native()});
  ASSERT_TRUE(notifications.ready()) << notifications.log();
  Desktop app({"--tray"});
  // The notice comes after the monitor's first 10 s and 5 s of the problem.
  ASSERT_TRUE(eventually([&] { return !slurp(shown).empty(); }, 90s)) << slurp(env.log()) << notifications.log();
  EXPECT_EQ(slurp(shown), R"({"app": "vellmar", "summary": "vellmar \u2014 service not installed", )"
                          R"("body": "the vellmar service is not installed on this machine.\ninstall vellmar to run it here."})"
                          "\n");
  // (The first read may still be the placeholder when the service manager answers slowly.)
  std::string menu;
  EXPECT_TRUE(eventually([&] {
    return (menu = env.tray_menu()).find("label hostname: " + testsupport::machine_name() + "\n") != std::string::npos;
  })) << menu;
  // Leaving through the menu: with no service here there is nothing to stop, and no failure.
  ASSERT_TRUE(env.tray_click("exit")) << slurp(env.log());
  EXPECT_EQ(app.wait(60s), 0);
  EXPECT_NE(slurp(env.log()).find("the vellmar service is not installed on this machine: nothing to stop on exit"),
            std::string::npos)
      << slurp(env.log());
  EXPECT_EQ(slurp(env.log()).find("could not stop the service"), std::string::npos) << slurp(env.log());
  EXPECT_EQ(env.tools_log(), "");
}

const std::string kMinimisedClose = "no notification area shows vellmar's icon: closing the window minimises vellmar";

// A notification area that refuses the icon's first registration: the icon is made again
// and registers, and closing the window hides it there.
TEST(AppSystem, AnIconTheAreaRefusedIsMadeAgain) {
  AppEnv env({.window_manager = true}, false);
  const auto shown = env.dir() / "tray.txt";
  auto host = service(env, "tray_watcher.py", {shown.native(), "--refuse", "1"});
  ASSERT_TRUE(host.ready()) << host.log();
  Display* x = env.x().connect();
  Desktop app({});
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && viewable(x, w); })) << slurp(env.log());
  // The host writes what it lists at each registration it takes.
  ASSERT_TRUE(eventually([&] { return slurp(shown).find("label exit\n") != std::string::npos; }))
      << slurp(shown) << slurp(env.log());
  request_close(x, w);
  EXPECT_TRUE(eventually([&] { return !viewable(x, w) && wm_state(x, w) != 3; })) << "WM_STATE " << wm_state(x, w);
  EXPECT_EQ(slurp(env.log()).find(kMinimisedClose), std::string::npos) << slurp(env.log());
}

// The tray click these tests make clicks again only where a stale menu answered: a program
// that leaves the host's call unanswered (stopped here, with the host's bound on a call made
// short) fails the click, though it would answer once it goes on. Reads of the menu asked while
// it is stopped, as looks at the menu leave them behind on a loaded machine, hold the click no
// longer than the host's bound. The program is let go at a point several times that bound and
// well under the bus's default bound on a call: the click's failure must come before it, in
// this run, so a host that waited the bus's default (its own bound not in force) lets the
// program answer and the click through, and fails here. The failure says which call went
// unanswered and how long the host really waited; once the program goes on, a click reaches it.
TEST(AppSystem, ATrayClickTheProgramLeavesUnansweredFails) {
  constexpr auto kHostBound = 2s;   // the host's bound on a call, given to it below
  constexpr auto kBusDefault = 25s;  // libdbus's bound on a call made without one
  constexpr auto kLetGo = 15s;       // after the stop: past a read and a click each bounded, short of one default
  static_assert(kLetGo >= 5 * kHostBound && kLetGo + 10s <= kBusDefault);
  AppEnv env({.window_manager = true}, false);
  env.start_tray_host({"--call-s", std::to_string(kHostBound.count())});
  Display* x = env.x().connect();
  Desktop app({"--tray"});
  std::string menu;
  ASSERT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label open vellmar\n") != std::string::npos; }))
      << menu << slurp(env.log());
  ASSERT_EQ(kill(app.pid, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.ask_tray_menu());
  // Whether the click had failed when the program was let go, and when that was.
  bool failed_while_stopped = false;
  std::chrono::duration<double> held{};
  std::thread goes_on([&] {
    const auto failed = [&] { return slurp(env.dir() / "tray.txt.log").find("click failed: ") != std::string::npos; };
    while (!(failed_while_stopped = failed()) && std::chrono::steady_clock::now() < stopped + kLetGo)
      std::this_thread::sleep_for(20ms);
    held = std::chrono::steady_clock::now() - stopped;
    kill(app.pid, SIGCONT);
  });
  const bool clicked = env.tray_click("open vellmar");
  goes_on.join();
  EXPECT_FALSE(clicked);
  EXPECT_TRUE(failed_while_stopped) << "no click had failed when the program was let go, "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(held).count()
                                    << " ms after it was stopped (the host was given a bound of " << kHostBound.count()
                                    << " s on a call):\n"
                                    << slurp(env.dir() / "tray.txt.log");
  EXPECT_EQ(slurp(env.dir() / "tray.txt.click").rfind("unanswered: Get Menu of ", 0), 0u)
      << slurp(env.dir() / "tray.txt.click");
  EXPECT_TRUE(env.tray_click("open vellmar"));
  Window w = 0;
  EXPECT_TRUE(eventually([&] { return (w = find_named(x, "vellmar")) && viewable(x, w); })) << slurp(env.log());
  EXPECT_EQ(app.stop(), 0);
}

TEST(AppSystem, TrayLabelsKeepTheirUnderscores) {
  AppEnv env;
  service_runs(env);
  status_document(env, health("AUTH_ERROR"));
  std::string first, changed;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      // At creation: the menu built from the first reading.
      if (!eventually([&] { return (first = env.tray_menu()).find("label status: auth_error\n") != std::string::npos; }))
        first += "\n(not within the wait)";
      // After a change: the same item's label set again.
      status_document(env, health("network_error"));
      if (!eventually([&] { return (changed = env.tray_menu()).find("label status: network_error\n") != std::string::npos; }))
        changed += "\n(not within the wait)";
      dp->app->exit(0);
    });
  };
  std::string exe = testsupport::desktop_exe();
  char* argv[] = {exe.data(), const_cast<char*>("--tray"), nullptr};
  EXPECT_EQ(run::run(2, argv, hooks), 0);
  if (driver.joinable()) driver.join();
  EXPECT_NE(first.find("label service: error\nlabel status: auth_error\n"), std::string::npos) << first << slurp(env.log());
  EXPECT_NE(changed.find("label status: network_error\n"), std::string::npos) << changed;
}

TEST(AppSystem, LayoutWrittenOnCloseComesBackFittedToTheScreen) {
  AppEnv env({.width = 1280, .height = 800});
  Display* x = env.x().connect();
  auto shown_window = [&] {
    Window w = 0;
    EXPECT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; })) << slurp(env.log());
    return w;
  };
  {
    Desktop app({});
    Window w = shown_window();
    ASSERT_NE(w, 0u);
    // No window manager here: the test resizes the window as one would.
    XResizeWindow(x, w, 900, 600);
    XFlush(x);
    EXPECT_TRUE(eventually([&] { return geometry(x, w).width == 900; }));
    // Below the minimum (possible here without a window manager to hold the window to it):
    // not remembered.
    XResizeWindow(x, w, 700, 500);
    XFlush(x);
    EXPECT_TRUE(eventually([&] { return geometry(x, w).width == 700; }));
    // The server tells the program of each new size before it passes on the close request.
    request_close(x, w);
    EXPECT_TRUE(eventually([&] { return slurp(env.layout()).find("\"width\": 900.0") != std::string::npos; }))
        << slurp(env.layout());
    EXPECT_EQ(app.stop(), 0);
  }
  EXPECT_NE(slurp(env.layout()).find("\"window\": {\n    \"width\": 900.0,\n    \"height\": 600.0,\n    \"maximized\": false\n  }"),
            std::string::npos)
      << slurp(env.layout());
  {
    Desktop app({});
    Window w = shown_window();
    EXPECT_TRUE(eventually([&] {
      auto g = geometry(x, w);
      return g.width == 900 && g.height == 600 && g.x == 190 && g.y == 100;  // centred
    })) << geometry(x, w).width << "x" << geometry(x, w).height << "+" << geometry(x, w).x << "+" << geometry(x, w).y;
  }
  // A size the screen cannot hold is brought within it.
  write_file(env.layout(), R"({"window":{"width":1800.0,"height":1000.0,"maximized":false}})");
  {
    Desktop app({});
    Window w = shown_window();
    EXPECT_TRUE(eventually([&] {
      auto g = geometry(x, w);
      return g.width == 1280 && g.height == 800 && g.x == 0 && g.y == 0;
    })) << geometry(x, w).width << "x" << geometry(x, w).height << "+" << geometry(x, w).x << "+" << geometry(x, w).y;
  }
}

// The X server's screen saver: on (the screen blanked) or not.
bool saver_on(Display* d) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  bool on = info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

TEST(AppSystem, KeepAwakeHoldsOffTheScreenSaverOnX) {
  AppEnv env;
  Display* x = env.x().connect();
  XSetScreenSaver(x, 1, 0, DefaultBlanking, AllowExposures);
  XSync(x, False);
  ASSERT_TRUE(eventually([&] { return saver_on(x); })) << "the screen saver never came on";

  const auto report = env.root() / "ipc" / "keep_awake.json";
  status_document(env, R"({"keep_awake":{"wanted":true}})");
  Desktop app({"--tray"});
  ASSERT_TRUE(eventually([&] { return slurp(report).starts_with(R"({"held":true,"how":"iopm_assertion","reason":null,)"); }))
      << slurp(report) << slurp(env.log());
  EXPECT_TRUE(eventually([&] { return !saver_on(x); }));
  // Held: several times the saver's time-out pass without it.
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(saver_on(x)) << "the screen saver came on while the screens were kept awake";
    std::this_thread::sleep_for(100ms);
  }
  // The wish withdrawn: the hold goes and the saver comes on again.
  status_document(env, R"({"keep_awake":{"wanted":false}})");
  ASSERT_TRUE(eventually([&] { return slurp(report).starts_with(R"({"held":false,"how":null,"reason":"not_wanted",)"); }))
      << slurp(report);
  EXPECT_TRUE(eventually([&] { return saver_on(x); }));
}

TEST(AppSystem, StartOnLoginWritesAnAutostartEntryTheMenuReadsBack) {
  AppEnv env;
  // The program itself in a folder whose name holds characters the entry's Exec quotes.
  const auto folder = env.dir() / "a b\"c$d";
  std::filesystem::create_directories(folder);
  const auto exe = folder / "vellmar-desktop";
  std::filesystem::create_hard_link(testsupport::desktop_exe(), exe);
  Desktop app({"--tray"}, exe.native());
  std::string menu;
  ASSERT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label start on login") != std::string::npos; }))
      << menu;
  const auto entry = env.dir() / "config" / "autostart" / "com.vellmar.desktop.desktop";
  // The notification area's click, as the person at the machine would.
  ASSERT_TRUE(env.tray_click("start on login")) << slurp(env.log());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); })) << slurp(env.log());
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nType=Application\nName=vellmar\nExec=\"" + env.dir().native() +
                              "/a b\\\\\"c\\\\$d/vellmar-desktop\" --tray\nTerminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(std::filesystem::exists(env.home() / "Library")) << "a file of the other platform was written";
  // Switched off behind the program's back (the desktop's settings do this): the next
  // click reads the entry again, so it switches on, not off.
  testsupport::write_file(entry, "[Desktop Entry]\nExec=x --tray\nHidden=true\n");
  ASSERT_TRUE(env.tray_click("start on login")) << slurp(env.log());
  EXPECT_TRUE(eventually([&] { return slurp(entry).find("Hidden") == std::string::npos; })) << slurp(entry);
}

}  // namespace
