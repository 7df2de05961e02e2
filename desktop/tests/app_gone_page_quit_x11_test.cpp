// The real window whose page kept dying (its web process killed four times), with nothing
// the program keeps for it: the panel's Quit ends the program without a question.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
// Last: it brings the X headers, whose macros would break the ones above.
#include "app_gone_page.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;
using namespace testsupport::gone_page;

// Nothing kept: the panel's Quit ends the program without a question.
TEST(AppGonePageQuit, WithNothingKeptQuitEnds) {
  AppEnv env({.width = 1060, .height = 640});
  write_config(env);
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until("return " + kList + ";", "true");
      got["gone"] = kill_four_times(page, kList);
      if (got["gone"] != "given up") return dp->app->exit(3);
      got["quit"] = press("vellmar", "Quit");
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  ASSERT_EQ(got["gone"], "given up");
  EXPECT_EQ(got["quit"], "pressed");
  EXPECT_EQ(testsupport::slurp(env.log()).find("the window asks first"), std::string::npos);
}

}  // namespace
