// The real window: what a later start asked of it (the restart countdown) and what the person
// was writing (a report, a schedule edit) are kept by the program, not the page, so that a page
// whose web process is killed, or that is reloaded, opens the countdown again and brings the
// words back, saying so. The countdown's own close lets it go. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "shell/tests/widgets.h"
#include "testing/child/descendants.h"
#include "app_page.h"
#include "app_join_service.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

std::string reload_page(Page& page, const std::string& ready) {
  // As the menu's "reload window" does (the menu is shut while the countdown holds the window).
  page.script("window.before = true; setTimeout(() => window.location.reload(), 0); return 1;");
  return page.until("return !window.before && (" + ready + ");", "true");
}

const std::string kCountdown = R"(!!document.querySelector('[data-testid="restart-countdown"]'))";
const std::string kFrame = "!!document.querySelector('.frame')";

std::string toast_said(Page& page, const std::string& title) {
  return page.until("return [...document.querySelectorAll('[data-testid=\"toast-title\"]')].some((t) => t.textContent === '" +
                        title + "');",
                    "true");
}

// What the window shows beside its page (the bar under a page that came back), a line each.
std::string window_texts() {
  return shell::run_on_main([] { return shell_test::shown_text(shell_test::toplevel_titled("vellmar")); }).get();
}

TEST(AppPageReturn, ALaterStartsCountdownAndUnsavedWordsOutliveThePage) {
  AppEnv env({.width = 1280, .height = 800});
  // The countdown's cancel calls the restart off through the service before it lets the
  // countdown go: a stand-in service does it at once. Nothing here may ask it to restart the
  // machine: what it was asked is checked below.
  testsupport::JoinService svc(env, [](const std::filesystem::path& answer) {
    testsupport::append(answer, R"({"event":"done"})" "\n");
  });
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render",)"
                          R"("exe_path":"/usr/bin/render","cwd":"/srv","launch_mode":"scheduled","schedules":[{"name":"days",)"
                          R"("days":["mon"],"ranges":[{"start":"09:00","stop":"17:00"}]}]}]})");
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      // A step that did not come about ends the run there: what follows would only wait.
      auto stop_unless = [&](const std::string& key, const std::string& want) {
        if (got[key] == want) return false;
        dp->app->exit(0);
        return true;
      };
      page.until(R"(return !!document.querySelector('[data-process-id="a"]');)", "true");

      // A second start asks for the countdown; the page goes twice and opens it again.
      got["second start"] = std::to_string(std::system((testsupport::desktop_exe() + " --restart-prompt").c_str()));
      got["countdown"] = page.until("return " + kCountdown + ";", "true");
      got["killed"] = page.kill_web_process(kCountdown);
      if (stop_unless("killed", "1")) return;
      got["killed shot"] = testsupport::capture_screen("app-countdown-back-after-page-killed.png");
      got["reloaded"] = reload_page(page, kCountdown);
      got["reloaded shot"] = testsupport::capture_screen("app-countdown-back-after-reload.png");
      // Its own close lets it go: a reload then opens nothing.
      page.script(R"(document.querySelector('[data-testid="restart-countdown"] button.btn-outline').click(); return 1;)");
      got["closed"] = page.until("return " + kCountdown + ";", "false");
      got["armed after close"] = page.until(
          "return (await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'armed_launch', args: { flag: '--restart-prompt' } }));",
          "null");
      got["reloaded after close"] = reload_page(page, kFrame);
      got["countdown after close"] = page.script("return " + kCountdown + ";");

      // A report being written when the page goes.
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      page.until(R"(return !!document.querySelector('[data-testid="report-description"]');)", "true");
      page.type("[data-testid=\"report-description\"]", "the wall went dark at nine");
      got["report kept"] = page.until(
          "return (await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'kept_drafts', args: {} })).report?.description;",
          R"("the wall went dark at nine")");
      if (stop_unless("report kept", R"("the wall went dark at nine")")) return;
      got["report killed"] = page.kill_web_process(kFrame);
      got["report said"] = toast_said(page, "the report you were writing is back — submit issue opens with it again");
      testsupport::eventually([&] { return window_texts().find("Back with it") != std::string::npos; });
      got["report bar"] = window_texts();
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      got["report back"] = page.until(R"(return document.querySelector('[data-testid="report-description"]')?.value;)",
                                      R"("the wall went dark at nine")");
      got["report notice"] = page.until(R"(return document.querySelector('[data-testid="report-back"]')?.textContent;)",
                                        R"("your unsaved changes are back — this is the report you were writing when the window's page )"
                                        R"(stopped. submit sends it, discard report throws it away.")");
      got["report shot"] = testsupport::capture_screen("app-report-back-after-page-killed.png");
      // Escape keeps it: held, in the data folder.
      page.script(R"(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="report-issue-dialog"]');)", "false");
      got["report held"] = page.until(
          "return (await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'read_held_reports', args: {} })).reports?.length;",
          "1");

      // A schedule edit when the page goes; the held report comes back with it.
      got["schedule kept"] = testsupport::edit_schedule_kept(page);
      if (stop_unless("schedule kept", R"("late shift")")) return;
      got["schedule killed"] = page.kill_web_process(kFrame);
      got["schedule said"] = toast_said(page, "your unsaved schedule changes for render are back — edit schedule opens with them");
      testsupport::eventually([&] { return window_texts().find("Back with it") != std::string::npos; });
      got["schedule bar"] = window_texts();
      page.until(R"(return !!document.querySelector('[data-testid="edit-schedule"]');)", "true");
      page.click("edit-schedule");
      got["schedule back"] = page.until(R"(return document.querySelector('[aria-label="block 1 name"]')?.value;)", R"("late shift")");
      got["schedule notice"] = page.until(R"(return !!document.querySelector('[data-testid="schedule-back"]');)", "true");
      got["schedule shot"] = testsupport::capture_screen("app-schedule-edit-back-after-page-killed.png");
      got["bad draft"] = page.call("keep_draft", "{ name: 'Schedule', draft: 1 }");

      // An exit while the program keeps what the person wrote asks the page first; the page's
      // answer ends it. The edit is thrown away by its cancel (Escape would keep it): the bar
      // names it no more; and once the report is thrown away too, the bar names nothing and goes.
      page.script(R"(document.querySelector('[data-testid="schedule-editor"] .dialog-footer .btn-outline').click(); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="schedule-editor"]');)", "false");
      testsupport::eventually([&] { return window_texts().find("a schedule being edited") == std::string::npos; });
      got["bar after cancel"] = window_texts();
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      page.until(R"(return !!document.querySelector('[data-testid="report-discard-button"]');)", "true");
      page.click("report-discard-button");
      page.until(R"(return !!document.querySelector('[data-testid="report-discard-confirm"]');)", "true");
      page.click("report-discard-confirm");
      page.until(R"(return !!document.querySelector('[data-testid="report-issue-dialog"]');)", "false");
      testsupport::eventually([&] { return window_texts().find("The page stopped") == std::string::npos; });
      got["bar after discard"] = window_texts();
      page.call("keep_draft", "{ name: 'report', draft: { description: 'half a thought' } }");
      page.call("exit_app", "{}");
      got["exit asked"] = page.until(
          R"(return document.querySelector('[data-testid="confirm-dialog"] .dialog-description')?.textContent;)",
          R"("the report you were writing is kept only while vellmar runs — exiting throws it away.")");
      std::this_thread::sleep_for(500ms);  // painted, not only laid out
      got["exit shot"] = testsupport::capture_screen("app-exit-asks-first.png");
      page.script(R"(document.querySelector('[data-testid="confirm-dialog"] .btn-destructive').click(); return 1;)");
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["second start"], "0");
  EXPECT_EQ(got["countdown"], "true");
  EXPECT_EQ(got["killed"], "1");
  EXPECT_FALSE(got["killed shot"].empty());
  EXPECT_EQ(got["reloaded"], "true");
  EXPECT_FALSE(got["reloaded shot"].empty());
  EXPECT_EQ(got["closed"], "false");
  // The countdown went by its cancel, called off once through the service; the machine was
  // never asked to restart, by any page.
  EXPECT_EQ(svc.asked("dismiss_reboot"), "1");
  EXPECT_EQ(svc.asked("reboot"), "0");
  EXPECT_EQ(got["armed after close"], "null");
  EXPECT_EQ(got["reloaded after close"], "true");
  EXPECT_EQ(got["countdown after close"], "false");
  EXPECT_EQ(got["report kept"], R"("the wall went dark at nine")");
  EXPECT_EQ(got["report killed"], "1");
  EXPECT_EQ(got["report said"], "true");
  EXPECT_EQ(got["report back"], R"("the wall went dark at nine")");
  EXPECT_EQ(got["report notice"],
            R"("your unsaved changes are back — this is the report you were writing when the window's page stopped. submit )"
            R"(sends it, discard report throws it away.")");
  // The bar names what came back, from what the program kept: the report alone.
  EXPECT_NE(got["report bar"].find("Back with it: the issue report being written; anything else on it that was not saved "
                                   "is gone."),
            std::string::npos)
      << got["report bar"];
  EXPECT_FALSE(got["report shot"].empty());
  EXPECT_EQ(got["report held"], "1");
  // A report the data folder holds comes back too, and the bar says so rather than that all
  // else is gone; what is thrown away since is named no more, and a bar left naming nothing goes.
  EXPECT_NE(got["schedule bar"].find("Back with it: an issue report that was not sent and a schedule being edited; anything "
                                     "else on it that was not saved is gone."),
            std::string::npos)
      << got["schedule bar"];
  EXPECT_NE(got["bar after cancel"].find("Back with it: an issue report that was not sent; anything else on it that was not "
                                         "saved is gone."),
            std::string::npos)
      << got["bar after cancel"];
  EXPECT_EQ(got["bar after discard"].find("The page stopped"), std::string::npos) << got["bar after discard"];
  EXPECT_EQ(got["schedule kept"], R"("late shift")");
  EXPECT_EQ(got["schedule killed"], "1");
  EXPECT_EQ(got["schedule said"], "true");
  EXPECT_EQ(got["schedule back"], R"("late shift")");
  EXPECT_EQ(got["schedule notice"], "true");
  EXPECT_FALSE(got["schedule shot"].empty());
  EXPECT_NE(got["bad draft"].find("is not a draft's name"), std::string::npos) << got["bad draft"];
  EXPECT_EQ(got["exit asked"], R"("the report you were writing is kept only while vellmar runs — exiting throws it away.")");
  EXPECT_FALSE(got["exit shot"].empty());
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("exit asked while the window keeps unsaved words: the window asks first"), std::string::npos) << log;
}

}  // namespace
