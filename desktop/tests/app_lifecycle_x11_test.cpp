// vellmar-desktop as a process: start in the notification area, a second start that shows the
// window, closing that hides it and saves the layout, and an explicit exit that clears the
// markers; without a notification area closing the window quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using namespace testsupport::x11;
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

// A desktop that shows no tray icons: a window hidden there could not come back, so closing
// it leaves the program, cleanly.
TEST(AppLifecycle, WithoutANotificationAreaClosingTheWindowQuits) {
  AppEnv env({}, false);
  Display* x = env.x().connect();
  const auto gui_pid = env.root() / "tmp" / "gui.pid";
  Desktop app({});
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; })) << slurp(env.log());
  ASSERT_TRUE(eventually([&] { return !slurp(gui_pid).empty(); }));
  request_close(x, w);
  EXPECT_EQ(app.wait(60s), 0) << slurp(env.log());
  EXPECT_NE(slurp(env.log()).find("no notification area to stay in: closing the window quits vellmar"), std::string::npos);
  EXPECT_NE(slurp(env.layout()).find("\"window\": {"), std::string::npos) << slurp(env.layout());
  EXPECT_FALSE(std::filesystem::exists(gui_pid));
  EXPECT_FALSE(std::filesystem::exists(env.root() / "tmp" / "tray.pid"));
}

}  // namespace
