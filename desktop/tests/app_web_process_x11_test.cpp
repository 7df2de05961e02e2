// The management page's web process is killed, as the out-of-memory killer does: the window
// loads the page again with its process list and says what happened under it, twice over; a
// page whose process then dies each time it comes up is not loaded in a loop, the window says
// so in a panel of its own, and its reload brings the page back. Pictures of the window before
// and after its page came back go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "shell/revival.h"
#include "shell/tests/widgets.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

std::vector<pid_t> page_processes() { return vellmar::testing::child::descendants(getpid(), "WebKitWebProcess"); }

// What the window shows beside its page, a line each.
std::string window_texts() {
  return shell::run_on_main([] { return shell_test::shown_text(shell_test::toplevel_titled("vellmar")); }).get();
}

bool window_says(const std::string& words) {
  return testsupport::eventually([&] { return window_texts().find(words) != std::string::npos; });
}

TEST(AppWebProcess, AKilledPageComesBackWithItsListAndOneThatKeepsDyingIsGivenUp) {
  AppEnv env;
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render"}]})");
  const std::string list = R"(return !window.before && !!document.querySelector('[data-process-id="a"]');)";
  const std::string back_words = "The page stopped and was loaded again: its process crashed or was killed";
  const std::string gone_words = "This page keeps stopping";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      got["list"] = page.until(list, "true");
      std::this_thread::sleep_for(500ms);
      got["picture before"] = testsupport::capture_screen("front-page-before-its-process-died.png");
      for (const char* round : {"first", "second"}) {
        const std::string r = round;
        page.script("window.before = true; return 1;");
        std::vector<pid_t> killed = page_processes();
        for (pid_t p : killed) kill(p, SIGKILL);
        got[r + " killed"] = std::to_string(killed.size());
        got[r + " back"] = page.until(list, "true");
        got[r + " said"] = window_says(back_words) ? "yes" : window_texts();
        if (r == "first") {
          std::this_thread::sleep_for(500ms);
          got["picture back"] = testsupport::capture_screen("front-page-back-after-its-process-died.png");
        }
      }
      // Now its process dies each time it comes up.
      vellmar::testing::child::KillEach killer(getpid(), "WebKitWebProcess",
                                               [&] { return page.script("return 1;") == "1"; });
      got["given up"] = window_says(gone_words) ? "yes" : window_texts();
      got["tries"] = std::to_string(killer.stop());
      got["panel"] = window_texts();
      std::this_thread::sleep_for(3s);
      got["processes after"] = std::to_string(page_processes().size());
      got["picture gone"] = testsupport::capture_screen("front-page-that-keeps-dying.png");
      got["reload"] = shell::run_on_main([] {
                        return shell_test::press_button(shell_test::toplevel_titled("vellmar"), "Reload");
                      }).get()
                          ? "pressed"
                          : "not found";
      got["reloaded"] = page.until(list, "true");
      std::this_thread::sleep_for(500ms);
      got["picture reloaded"] = testsupport::capture_screen("front-page-reloaded-by-hand.png");
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["list"], "true");
  EXPECT_FALSE(got["picture before"].empty());
  for (const char* round : {"first", "second"}) {
    const std::string r = round;
    EXPECT_EQ(got[r + " killed"], "1") << r;
    EXPECT_EQ(got[r + " back"], "true") << r;
    EXPECT_EQ(got[r + " said"], "yes") << r;
  }
  EXPECT_FALSE(got["picture back"].empty());
  EXPECT_EQ(got["given up"], "yes");
  EXPECT_GE(std::stoul(got["tries"]), 1u);
  EXPECT_LE(std::stoul(got["tries"]), shell::Revival::kDeaths - 2);
  EXPECT_NE(got["panel"].find("Reload"), std::string::npos) << got["panel"];
  EXPECT_NE(got["panel"].find("Quit"), std::string::npos) << got["panel"];
  EXPECT_EQ(got["processes after"], "0");
  EXPECT_FALSE(got["picture gone"].empty());
  EXPECT_EQ(got["reload"], "pressed");
  EXPECT_EQ(got["reloaded"], "true");
  EXPECT_FALSE(got["picture reloaded"].empty());
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("loading the page of main again: its process crashed or was killed"), std::string::npos) << log;
  EXPECT_NE(log.find("not loading the page of main again until asked"), std::string::npos) << log;
}

}  // namespace
