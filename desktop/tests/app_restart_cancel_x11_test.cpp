// The real window, with a stand-in management service: the person's cancel of the restart
// countdown outlives the page's web process. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "support.h"
#include "app_page.h"
// Last: it brings the X headers, whose macros would break the ones above.
#include "app_join_service.h"

namespace {

using testsupport::AppEnv;
using testsupport::JoinService;
using testsupport::kCountdown;
using testsupport::Page;

// The person's cancel of the countdown outlives the page: the web process dies while the
// service calls the restart off, and the page that comes back shows that cancel under way, not
// a countdown; the service refuses it, and the page says so and offers restart now and cancel.
// No restart is asked meanwhile.
TEST(AppPageReturn, ACancelledCountdownIsTakenUpByThePageThatComesBackAndNeverRestartsTheMachine) {
  AppEnv env({.width = 1280, .height = 800});
  std::atomic<bool> answer_dismiss{false};
  JoinService svc(env, [](const std::filesystem::path& answer) { testsupport::append(answer, R"({"event":"done"})" "\n"); });
  svc.dismiss = [&](const std::filesystem::path& answer) {
    testsupport::hold(answer_dismiss);
    testsupport::append(answer, R"({"event":"error","value":"the vellmar service could not call the restart off"})" "\n");
  };
  const std::string kNote = R"(return document.querySelector('[data-testid="restart-note"]')?.textContent;)";
  const std::string kRemaining = R"(return document.querySelector('[data-testid="restart-remaining"]')?.textContent;)";
  std::map<std::string, std::string> got;
  const auto release = [&] { answer_dismiss = true; };
  const int code = testsupport::drive_page(got, release, [&](Page& page, run::Desktop* dp, const testsupport::StopUnless& stop_unless) {
    got["footer"] = page.until(R"(return !!document.querySelector('[data-testid="footer-join"]');)", "true");
    if (stop_unless("footer", "true")) return;
    got["second start"] = std::to_string(std::system((testsupport::desktop_exe() + " --restart-prompt").c_str()));
    got["countdown"] = page.until("return " + kCountdown + ";", "true");
    if (stop_unless("countdown", "true")) return;
    page.script(R"(document.querySelector('[data-testid="restart-countdown"] .btn-outline').click(); return 1;)");
    got["asked"] = testsupport::eventually([&] { return svc.asked("dismiss_reboot") == "1"; }) ? "true" : "false";
    if (stop_unless("asked", "true")) return;
    got["killed"] = page.kill_web_process(kCountdown);
    got["taken up"] = page.until(kNote, R"("cancelling the restart")");
    if (stop_unless("taken up", R"("cancelling the restart")")) return;
    // The count holds (a second and a half at least, the count's pace being one a second).
    const std::string before = page.script(kRemaining);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    got["held"] = page.script(kRemaining) == before ? "true" : "held not: " + before + " then " + page.script(kRemaining);
    got["cancel shot"] = testsupport::capture_screen("app-countdown-cancel-taken-up.png");
    answer_dismiss = true;
    got["refused"] = page.until(R"(return document.querySelector('[data-testid="restart-error"]')?.innerText.trim();)",
                                R"("could not cancel the restart\nthe vellmar service could not call the restart off")");
    got["offered"] = page.script(
        R"(return [...document.querySelectorAll('[data-testid="restart-countdown"] button')].filter((b) => !b.disabled).map((b) => b.textContent).join(',');)");
    got["note"] = page.script(kNote);
    const std::string after = page.script(kRemaining);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    got["still"] = page.script(kRemaining) == after ? "true" : "ran on: " + after + " then " + page.script(kRemaining);
    got["refused shot"] = testsupport::capture_screen("app-countdown-cancel-refused.png");
    got["reboots"] = svc.asked("reboot");
    got["dismissals"] = svc.asked("dismiss_reboot");
    dp->app->exit(0);
  });
  EXPECT_EQ(code, 0);
  answer_dismiss = true;
  EXPECT_EQ(got["footer"], "true");
  EXPECT_EQ(got["second start"], "0");
  EXPECT_EQ(got["countdown"], "true");
  EXPECT_EQ(got["asked"], "true");
  EXPECT_NE(got["killed"], "0");
  EXPECT_EQ(got["taken up"], R"("cancelling the restart")");
  EXPECT_EQ(got["held"], "true");
  EXPECT_FALSE(got["cancel shot"].empty());
  EXPECT_EQ(got["refused"], R"("could not cancel the restart\nthe vellmar service could not call the restart off")");
  EXPECT_EQ(got["offered"], R"("cancel,restart now")");
  EXPECT_EQ(got["note"], R"("countdown stopped by cancel — restart now restarts this machine, cancel asks again")");
  EXPECT_EQ(got["still"], "true");
  EXPECT_FALSE(got["refused shot"].empty());
  EXPECT_EQ(got["reboots"], "0");
  EXPECT_EQ(got["dismissals"], "1");
}

}  // namespace
