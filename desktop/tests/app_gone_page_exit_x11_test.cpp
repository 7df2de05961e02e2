// The real window whose page kept dying (its web process killed four times): while the panel
// of the window's own stands in the page's place, an exit from the menu or the panel's Quit
// asks in a question of the window's own where the program keeps what was written on that
// page, and only "exit anyway" ends the program (with nothing kept, Quit ends it at once:
// app_gone_page_quit_x11_test, as a program runs once in a test's process). Pictures go to
// <build>/artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "run/tray.h"
// Last: it brings the X headers, whose macros would break the ones above.
#include "app_gone_page.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;
using namespace testsupport::gone_page;

const std::string kQuestion = "exit vellmar?";

// A schedule edit the program keeps: the menu's exit and the panel's Quit each ask; "cancel"
// keeps the program running, "exit anyway" ends it.
TEST(AppGonePageExit, WithAKeptEditTheMenusExitAndQuitAskAndOnlyExitAnywayEnds) {
  AppEnv env({.width = 1060, .height = 640});
  write_config(env);
  const std::string words =
      "Exiting throws away what vellmar keeps for its page only while it runs: a schedule being edited. Reload loads "
      "the page again with it.";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto stop_unless = [&](const std::string& key, const std::string& want) {
        if (got[key] == want) return false;
        dp->app->exit(3);
        return true;
      };
      page.until("return " + kList + ";", "true");
      got["kept"] = testsupport::edit_schedule_kept(page);
      if (stop_unless("kept", R"("late shift")")) return;
      got["gone"] = kill_four_times(page, kList);
      if (stop_unless("gone", "given up")) return;

      // The menu's exit: asked in the window, and called off.
      run::exit_as_from_menu(*dp, "menu");
      testsupport::eventually([&] { return shown(kQuestion).find(words) != std::string::npos; });
      got["menu asks"] = shown(kQuestion);
      std::this_thread::sleep_for(500ms);  // painted, not only mapped
      got["shot"] = testsupport::capture_screen("app-exit-asked-with-the-page-gone.png");
      // Chosen again while it stands: the one question is brought up again.
      run::exit_as_from_menu(*dp, "menu");
      std::this_thread::sleep_for(2500ms);  // longer than an exit that went ahead takes to end the loop
      got["cancel"] = press(kQuestion, "cancel");
      testsupport::eventually([&] { return shown(kQuestion).empty(); });
      got["after cancel"] = shown(kQuestion);
      std::this_thread::sleep_for(2500ms);
      got["panel after cancel"] = shown("vellmar").find(kGone) != std::string::npos ? "stands" : shown("vellmar");

      // The panel's Quit: asked the same, and "exit anyway" ends the program.
      got["quit"] = press("vellmar", "Quit");
      testsupport::eventually([&] { return shown(kQuestion).find(words) != std::string::npos; });
      got["quit asks"] = shown(kQuestion);
      got["exit anyway"] = press(kQuestion, "exit anyway");
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["kept"], R"("late shift")");
  ASSERT_EQ(got["gone"], "given up");
  EXPECT_NE(got["menu asks"].find(kQuestion), std::string::npos) << got["menu asks"];
  EXPECT_NE(got["menu asks"].find(words), std::string::npos) << got["menu asks"];
  EXPECT_FALSE(got["shot"].empty());
  EXPECT_EQ(got["cancel"], "pressed");
  EXPECT_EQ(got["after cancel"], "");
  EXPECT_EQ(got["panel after cancel"], "stands");
  EXPECT_EQ(got["quit"], "pressed");
  EXPECT_NE(got["quit asks"].find(words), std::string::npos) << got["quit asks"];
  EXPECT_EQ(got["exit anyway"], "pressed");
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("exit called off in the window"), std::string::npos) << log;
}

}  // namespace
