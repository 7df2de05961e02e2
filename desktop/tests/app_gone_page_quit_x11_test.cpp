// The real window whose page kept dying (its web process killed four times), with nothing
// the program keeps for it: the panel's Quit ends the program without a question.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "shell/tests/widgets.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

const std::string kGone = "This page keeps stopping";

// What the top-level window of this title shows, a line each; empty when there is none.
std::string shown(const std::string& title) {
  try {
    return shell::run_on_main([title] { return shell_test::shown_text(shell_test::toplevel_titled(title)); }).get();
  } catch (const std::exception&) {
    return "(the program had ended)";
  }
}
std::string press(const std::string& title, const std::string& button) {
  try {
    return shell::run_on_main([title, button] {
             return shell_test::press_button(shell_test::toplevel_titled(title), button);
           }).get()
               ? "pressed"
               : "not found";
  } catch (const std::exception&) {
    return "(the program had ended)";
  }
}

// Kills the page's web process until the window gives up on it: three deaths it comes back
// from, and the fourth. "given up", or what went wrong.
std::string kill_four_times(Page& page, const std::string& ready) {
  for (int i = 0; i < 3; ++i)
    if (std::string killed = page.kill_web_process(ready); killed != "1") return "death " + std::to_string(i + 1) + ": " + killed;
  for (pid_t p : vellmar::testing::child::descendants(getpid(), "WebKitWebProcess")) kill(p, SIGKILL);
  return testsupport::eventually([] { return shown("vellmar").find(kGone) != std::string::npos; }) ? "given up"
                                                                                                   : "never given up: " + shown("vellmar");
}

void write_config(AppEnv& env) {
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render",)"
                          R"("exe_path":"/usr/bin/render","cwd":"/srv","launch_mode":"scheduled","schedules":[{"name":"days",)"
                          R"("days":["mon"],"ranges":[{"start":"09:00","stop":"17:00"}]}]}]})");
}

const std::string kList = R"(!!document.querySelector('[data-process-id="a"]'))";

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
