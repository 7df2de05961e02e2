// The real window, with a stand-in management service: a leave of the site outlives the page's
// web process. The page that comes back shows it under way, then the service's refusal, and
// asks for no second leave. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
using testsupport::Page;

TEST(AppPageReturn, ALeaveUnderWayIsTakenUpByThePageThatComesBackWithItsRefusal) {
  AppEnv env({.width = 1280, .height = 800});
  std::atomic<bool> answer_leave{false};
  JoinService svc(env, [](const std::filesystem::path& answer) { testsupport::append(answer, R"({"event":"done"})" "\n"); });
  svc.refuse_leave_once(answer_leave);
  // In a site: the menu offers the leave.
  testsupport::write_file(env.root() / "config" / "config.json", R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[]})");
  const std::string kDialog = R"(!!document.querySelector('[data-testid="leave-site-dialog"]'))";
  const std::string kStatus = R"(return document.querySelector('[data-testid="leave-status"]')?.textContent;)";
  std::map<std::string, std::string> got;
  const auto release = [&] { answer_leave = true; };
  const int code = testsupport::drive_page(got, release, [&](Page& page, run::Desktop* dp, const testsupport::StopUnless& stop_unless) {
    got["menu"] = page.until(R"(return !!document.querySelector('[data-testid="app-menu-trigger"]');)", "true");
    if (stop_unless("menu", "true")) return;
    page.click("app-menu-trigger");
    got["offered"] = page.until(R"(return !!document.querySelector('[data-testid="menu-leave-site"]');)", "true");
    if (stop_unless("offered", "true")) return;
    page.click("menu-leave-site");
    got["asked"] = page.until("return " + kDialog + ";", "true");
    if (stop_unless("asked", "true")) return;
    page.script(R"(document.querySelector('[data-testid="leave-site-dialog"] .btn-destructive').click(); return 1;)");
    got["under way"] = page.until(kStatus, R"("telling the site…")");
    if (stop_unless("under way", R"("telling the site…")")) return;
    // Back with the leave's dialog, by itself.
    got["killed"] = page.kill_web_process(kDialog);
    if (got["killed"].starts_with("not back")) {
      answer_leave = true;
      dp->app->exit(0);
      return;
    }
    got["taken up"] = page.until(kStatus, R"("telling the site…")");
    if (stop_unless("taken up", R"("telling the site…")")) return;
    got["under way shot"] = testsupport::capture_screen("app-leave-taken-up.png");
    answer_leave = true;
    got["refused"] = page.until(R"(return document.querySelector('[data-testid="leave-error"]')?.textContent;)",
                                R"("the site refused: this machine has open jobs")");
    got["refused shot"] = testsupport::capture_screen("app-leave-refused-after-page-went.png");
    got["leaves"] = svc.asked("leave");
    dp->app->exit(0);
  });
  EXPECT_EQ(code, 0);
  answer_leave = true;
  EXPECT_EQ(got["menu"], "true");
  EXPECT_EQ(got["offered"], "true");
  EXPECT_EQ(got["asked"], "true");
  EXPECT_EQ(got["under way"], R"("telling the site…")");
  EXPECT_NE(got["killed"], "0");
  EXPECT_EQ(got["taken up"], R"("telling the site…")");
  EXPECT_FALSE(got["under way shot"].empty());
  EXPECT_EQ(got["refused"], R"("the site refused: this machine has open jobs")");
  EXPECT_FALSE(got["refused shot"].empty());
  EXPECT_EQ(got["leaves"], "1");
}

}  // namespace
