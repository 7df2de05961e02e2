// The management page's web process is killed, as the out-of-memory killer does: the window
// loads the page again with its process list and says under it what happened and what the
// page has back (what the program keeps for it), three times over; at the fourth death the
// page is not loaded in a loop, a panel of the window's own takes the bar's place and says so,
// and its reload brings the page back. Pictures of the window before and after its page came
// back, and of the panel, go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/text.h"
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

// The shown line that begins with `start`, once there is one; else all the window shows.
std::string window_line(const std::string& start) {
  std::string all;
  testsupport::eventually([&] { return (all = window_texts()).find(start) != std::string::npos; });
  const auto at = all.find(start);
  return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
}

TEST(AppWebProcess, AKilledPageComesBackWithItsListAndOneThatKeepsDyingIsGivenUp) {
  AppEnv env;
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render"}]})");
  const std::string list = R"(return !window.before && !!document.querySelector('[data-process-id="a"]');)";
  // Nothing was being written and no later start asked for anything: the window names nothing
  // as back (what it names when something is kept is looked at beside the page's return).
  const std::string back_words =
      "The page stopped and was loaded again: its process crashed or was killed, as the system does when memory runs "
      "low. It started afresh; anything on it that was not saved is gone.";
  const std::string bar_words = "The page stopped and was loaded again";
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
      // Three deaths, each after the page came back: the bar says so each time; the fourth
      // is one too many.
      std::vector<pid_t> killed;
      for (const char* round : {"first", "second", "third", "fourth"}) {
        const std::string r = round;
        page.script("window.before = true; return 1;");
        killed = page_processes();
        for (pid_t p : killed) kill(p, SIGKILL);
        got[r + " killed"] = std::to_string(killed.size());
        if (r == "fourth") break;
        got[r + " back"] = page.until(list, "true");
        got[r + " said"] = window_line(bar_words);
        if (r == "first") {
          std::this_thread::sleep_for(500ms);
          got["picture back"] = testsupport::capture_screen("front-page-back-after-its-process-died.png");
        }
      }
      // A window that loads the page again past the bound never shows the panel: a page process
      // that was not killed says so as soon as it comes up, rather than the test's limit.
      bool past_bound = false;
      testsupport::eventually([&] {
        for (pid_t p : page_processes()) past_bound = past_bound || std::find(killed.begin(), killed.end(), p) == killed.end();
        return past_bound || window_texts().find(gone_words) != std::string::npos;
      });
      got["given up"] = window_texts().find(gone_words) != std::string::npos
                            ? "yes"
                            : "no: waited for \"" + gone_words + "\", but " +
                                  (past_bound ? "a page process came up after death " +
                                                    std::to_string(shell::Revival::kDeaths) + ", the bound"
                                              : std::string("it never came")) +
                                  "; the window says: " + window_texts();
      if (got["given up"] != "yes") return dp->app->exit(3);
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
      got["after reload"] = window_texts();
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["list"], "true");
  EXPECT_FALSE(got["picture before"].empty());
  for (const char* round : {"first", "second", "third"}) {
    const std::string r = round;
    EXPECT_EQ(got[r + " killed"], "1") << r;
    EXPECT_EQ(got[r + " back"], "true") << r;
    EXPECT_EQ(got[r + " said"], back_words) << r;
  }
  EXPECT_EQ(got["fourth killed"], "1");
  EXPECT_FALSE(got["picture back"].empty());
  ASSERT_EQ(got["given up"], "yes");
  const std::string told = common::format(
      "It stopped in each of its last {} loads — the last time because its process crashed or was killed, as the "
      "system does when memory runs low — so it is not loaded again on its own. Reload loads it afresh; anything that "
      "was on it and not saved is gone.",
      shell::Revival::kDeaths);
  EXPECT_NE(got["panel"].find(told), std::string::npos) << got["panel"];
  EXPECT_NE(got["panel"].find("Reload"), std::string::npos) << got["panel"];
  EXPECT_NE(got["panel"].find("Quit"), std::string::npos) << got["panel"];
  // One speaks at a time: the third death's bar went when the panel came.
  EXPECT_EQ(got["panel"].find(bar_words), std::string::npos) << got["panel"];
  EXPECT_EQ(got["processes after"], "0");
  EXPECT_FALSE(got["picture gone"].empty());
  EXPECT_EQ(got["reload"], "pressed");
  EXPECT_EQ(got["reloaded"], "true");
  EXPECT_FALSE(got["picture reloaded"].empty());
  // The person's reload is no death: nothing is said under the page.
  EXPECT_EQ(got["after reload"].find(bar_words), std::string::npos) << got["after reload"];
  EXPECT_EQ(got["after reload"].find(gone_words), std::string::npos) << got["after reload"];
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("loading the page of main again: its process crashed or was killed"), std::string::npos) << log;
  EXPECT_NE(log.find("not loading the page of main again until asked"), std::string::npos) << log;
}

}  // namespace
