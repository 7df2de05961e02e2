// The real window, with a stand-in management service: a leave of the site outlives the
// program that asked for it. Pictures go to <build>/artifacts.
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

// The program was killed while the service carried out its leave: the next start finds the
// request still waiting in the service's folder, and its page shows that leave under way, then
// its refusal, without a second leave asked.
TEST(AppPageReturn, ALeaveAskedBeforeTheProgramWasKilledIsTakenUpByItsNextStart) {
  AppEnv env({.width = 1280, .height = 800});
  std::atomic<bool> answer_leave{false};
  JoinService svc(env, [](const std::filesystem::path& answer) { testsupport::append(answer, R"({"event":"done"})" "\n"); });
  svc.refuse_leave_once(answer_leave);
  testsupport::write_file(env.root() / "config" / "config.json", R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[]})");
  // What the killed program left: its leave's request, named as the program names a leave's.
  testsupport::write_file(env.root() / "ipc" / "requests" / "leave-1f-18f23c7db3804a93-0.json", R"({"verb":"leave","nonce":"n"})");
  const std::string kStatus = R"(return document.querySelector('[data-testid="leave-status"]')?.textContent;)";
  std::map<std::string, std::string> got;
  const auto release = [&] { answer_leave = true; };
  const int code = testsupport::drive_page(got, release, [&](Page& page, run::Desktop* dp, const testsupport::StopUnless& stop_unless) {
    // The leave's dialog, by itself, with the leave under way.
    got["taken up"] = page.until(kStatus, R"("telling the site…")");
    if (stop_unless("taken up", R"("telling the site…")")) return;
    got["under way shot"] = testsupport::capture_screen("app-leave-taken-up-after-program-killed.png");
    answer_leave = true;
    got["refused"] = page.until(R"(return document.querySelector('[data-testid="leave-error"]')?.textContent;)",
                                R"("the site refused: this machine has open jobs")");
    got["leaves"] = svc.asked("leave");
    dp->app->exit(0);
  });
  EXPECT_EQ(code, 0);
  answer_leave = true;
  EXPECT_EQ(got["taken up"], R"("telling the site…")");
  EXPECT_FALSE(got["under way shot"].empty());
  EXPECT_EQ(got["refused"], R"("the site refused: this machine has open jobs")");
  EXPECT_EQ(got["leaves"], "1") << "the killed program's leave, and no other";
}

}  // namespace
