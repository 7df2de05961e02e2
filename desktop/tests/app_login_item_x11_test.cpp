// The page's "start on login" mark in the real window under a window manager (openbox) and a
// notification area: switched on from the page and off from the tray while another window has
// the focus, the mark in the open menu follows once the window gets the focus back, and a
// click then switches it on again. Pictures before and after the focus, with the window at 1280 x 800 and
// 780 x 540, go to <build>/artifacts. A test binary of its own: the shell runs once per
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app_page.h"
#include "common/text.h"
#include "run/run.h"
#include "shell/main_thread.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::Page;

using testsupport::x11::activate;

TEST(AppLoginItem, ThePagesMarkFollowsTheLoginItemWhenTheWindowGetsTheFocus) {
  AppEnv env({.width = 1600, .height = 1000, .window_manager = true});
  const auto entry = env.dir() / "config" / "autostart" / "com.vellmar.desktop.desktop";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto finish = [&] { dp->app->exit(0); };
      const std::string item = R"(document.querySelector('[data-testid="menu-start-on-login"]'))";
      const std::string mark = "return " + item + "?.getAttribute('aria-checked') ?? 'no item';";
      const std::string open_menu = R"(if (!)" + item + R"() document.querySelector('[data-testid="app-menu-trigger"]').click();
                                    await new Promise((r) => setTimeout(r, 100)); return 1;)";
      const std::string click_item = R"(await new Promise((r) => setTimeout(r, 50)); )" + item + ".click(); return 1;";
      if (page.until(R"(return !!document.querySelector('[data-testid="app-menu-trigger"]');)", "true") != "true")
        return finish();
      Window w = static_cast<Window>(shell::run_on_main([dp] { return dp->app->window("main")->native_id(); }).get());
      Display* xd = XOpenDisplay(env.x().display().c_str());
      if (!xd || !w) return finish();
      testsupport::x11::ignore_x_errors();
      Window other = testsupport::x11::other_program(xd);

      for (auto [width, height] : {std::pair{1280, 800}, std::pair{780, 540}}) {
        const std::string size = common::format("{}x{}", width, height);
        page.size_window(width, height);
        got["size " + size] = eventually([&] {
          auto g = testsupport::x11::geometry(xd, w);
          return g.width == unsigned(width) && g.height == unsigned(height);
        }) ? "reached" : "not reached";
        activate(xd, w);
        got["focus " + size] = eventually([&] { return testsupport::x11::active_window(xd) == w; }) ? "ours" : "other";

        // On from the page.
        page.script(open_menu);
        got["first " + size] = page.until(mark, R"("false")");
        page.script(click_item);
        got["on from the page " + size] = eventually([&] { return std::filesystem::exists(entry); }) ? "written" : "missing";
        page.script(open_menu);
        got["mark on " + size] = page.until(mark, R"("true")");

        // Off from the tray while another window has the focus; the page's menu stays open.
        activate(xd, other);
        got["focus away " + size] =
            eventually([&] { return testsupport::x11::active_window(xd) == other; }) ? "other" : "still ours";
        std::this_thread::sleep_for(300ms);
        env.tray_click("start on login");
        got["off from the tray " + size] =
            eventually([&] { return !std::filesystem::exists(entry); }) ? "removed" : "still there";
        std::this_thread::sleep_for(500ms);
        got["mark before focus " + size] = page.script(mark);
        got["shot before " + size] = testsupport::capture_screen("desktop-start-on-login-before-focus-" + size + ".png");

        // The window gets the focus: the page reads the login item again.
        activate(xd, w);
        got["focus back " + size] = eventually([&] { return testsupport::x11::active_window(xd) == w; }) ? "ours" : "other";
        got["mark after focus " + size] = page.until(mark, R"("false")");
        std::this_thread::sleep_for(500ms);
        got["shot after " + size] = testsupport::capture_screen("desktop-start-on-login-after-focus-" + size + ".png");

        // A click now switches it on, not off.
        page.script(click_item);
        got["on again " + size] = eventually([&] { return std::filesystem::exists(entry); }) ? "written" : "missing";
        page.script(open_menu);
        got["mark on again " + size] = page.until(mark, R"("true")");
        page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
        // Back to off for the next round.
        page.script(open_menu);
        page.script(click_item);
        got["off again " + size] = eventually([&] { return !std::filesystem::exists(entry); }) ? "removed" : "still there";
      }
      XCloseDisplay(xd);
      finish();
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  for (const char* size : {"1280x800", "780x540"}) {
    SCOPED_TRACE(size);
    auto at = [&](const std::string& key) { return got[key + " " + size]; };
    EXPECT_EQ(at("size"), "reached");
    EXPECT_EQ(at("focus"), "ours");
    EXPECT_EQ(at("first"), R"("false")");
    EXPECT_EQ(at("on from the page"), "written");
    EXPECT_EQ(at("mark on"), R"("true")");
    EXPECT_EQ(at("focus away"), "other");
    EXPECT_EQ(at("off from the tray"), "removed");
    EXPECT_EQ(at("focus back"), "ours");
    EXPECT_EQ(at("mark after focus"), R"("false")") << "before the focus: " << at("mark before focus");
    EXPECT_EQ(at("on again"), "written");
    EXPECT_EQ(at("mark on again"), R"("true")");
    EXPECT_EQ(at("off again"), "removed");
    EXPECT_FALSE(at("shot before").empty());
    EXPECT_FALSE(at("shot after").empty());
  }
}

}  // namespace
