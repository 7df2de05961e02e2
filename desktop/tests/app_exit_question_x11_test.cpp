// The real window: an exit chosen while the program keeps what the person wrote asks first,
// over whatever dialog is open, and only the answer to that question lets the exit go on; the
// question belongs to the page that asked it. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

const std::string kFrame = "!!document.querySelector('.frame')";
const std::string kExitQuestion = R"(document.querySelector('[data-testid="confirm-dialog"] .dialog-description')?.textContent)";

// The exit question stands over the open schedule editor; only its answer lets an exit go on,
// and it belongs to the page that asked it: an exit chosen again while it stands asks again,
// as does one after it was answered and one after the page that asked went. Right after each
// exit that must ask, the program is looked at: one that went instead is told at once, by the
// step after which it went.
TEST(AppExitQuestion, AnExitAsksUntilItsQuestionIsAnsweredAndAgainOnceThePageWent) {
  AppEnv env({.width = 1060, .height = 640});
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render",)"
                          R"("exe_path":"/usr/bin/render","cwd":"/srv","launch_mode":"scheduled","schedules":[{"name":"days",)"
                          R"("days":["mon"],"ranges":[{"start":"09:00","stop":"17:00"}]}]}]})");
  const std::string words = R"("your unsaved schedule changes are kept only while vellmar runs — exiting throws them away.")";
  const std::string confirms = R"(return document.querySelectorAll('[data-testid="confirm-dialog"]').length;)";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    Page watched{d};
    watched.watch_exit();
    driver = std::thread([&, dp = &d, page = watched]() mutable {
      auto went_after = [&](const std::string& step) {
        if (page.running()) return false;
        got["program went"] = step;
        return true;
      };
      auto stop_unless = [&](const std::string& key, const std::string& want) {
        if (got[key] == want) return false;
        dp->app->exit(0);
        return true;
      };
      page.until(R"(return !!document.querySelector('[data-process-id="a"]');)", "true");
      got["kept"] = testsupport::edit_schedule_kept(page);
      if (stop_unless("kept", R"("late shift")")) return;

      page.call("exit_app", "{}");
      got["asked"] = page.until("return " + kExitQuestion + ";", words);
      if (went_after("the first exit")) return;
      // Over the editor, in sight: a press at "exit anyway" finds it.
      got["in sight"] = page.script(R"(const b = document.querySelector('[data-testid="confirm-dialog"] .btn-destructive');
        const r = b.getBoundingClientRect();
        return r.bottom <= window.innerHeight && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('button') === b
          && !!document.querySelector('[data-testid="schedule-editor"]');)");
      std::this_thread::sleep_for(500ms);  // painted, not only laid out
      got["shot"] = testsupport::capture_screen("app-exit-asked-over-schedule-editor.png");
      // Chosen again while it stands: it stands, one of it, and the program runs on.
      page.call("exit_app", "{}");
      std::this_thread::sleep_for(2500ms);  // longer than an exit that went ahead takes to end the loop
      if (went_after("an exit chosen again while the question stands")) return;
      got["while standing"] = page.script(confirms);
      // Answered "cancel": the editor keeps its words, and the next exit asks again.
      page.script(R"(document.querySelector('[data-testid="confirm-dialog"] .btn-outline').click(); return 1;)");
      page.until(confirms, "0");
      got["editor after"] = page.script(R"(return document.querySelector('[aria-label="block 1 name"]')?.value;)");
      page.call("exit_app", "{}");
      got["after answer"] = page.until("return " + kExitQuestion + ";", words);
      if (went_after("an exit after the question was answered cancel")) return;
      // The page goes while it asks: the one that comes back is asked again.
      got["killed"] = page.kill_web_process(kFrame);
      if (stop_unless("killed", "1")) return;
      page.call("exit_app", "{}");
      got["after death"] = page.until("return " + kExitQuestion + ";", words);
      if (went_after("an exit after the page that asked went")) return;
      page.script(R"(document.querySelector('[data-testid="confirm-dialog"] .btn-destructive').click(); return 1;)");
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["program went"], "") << "the program exited without asking";
  EXPECT_EQ(got["kept"], R"("late shift")");
  EXPECT_EQ(got["asked"], words);
  EXPECT_EQ(got["in sight"], "true");
  EXPECT_FALSE(got["shot"].empty());
  EXPECT_EQ(got["while standing"], "1");
  EXPECT_EQ(got["editor after"], R"("late shift")");
  EXPECT_EQ(got["after answer"], words);
  EXPECT_EQ(got["killed"], "1");
  EXPECT_EQ(got["after death"], words);
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("exit chosen again while the window asks about unsaved words: the question is shown again"), std::string::npos)
      << log;
}

}  // namespace
