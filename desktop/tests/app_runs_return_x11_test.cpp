// The real window, with a stand-in management service that answers the superuser's files as
// the real one does: what the page asked of the service (a pairing, the machine's restart)
// goes on when the page's web process is killed, and the page that comes back takes it up
// where it stands rather than ask again. Pictures go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "run/run.h"
#include "support.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: it brings the X headers, whose macros would break the ones above.
#include "app_join_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::JoinService;
using testsupport::kCountdown;
using testsupport::kJoin;
using testsupport::kRestarting;
using testsupport::Page;

// What the page asked of the service goes on when the page goes: the page that comes back
// takes the pairing and the machine's restart up where they stand, and neither is asked twice.
TEST(AppPageReturn, APairingAndAMachineRestartUnderWayAreTakenUpAndAskedOnce) {
  AppEnv env({.width = 1280, .height = 800});
  std::atomic<bool> refuse_reboot{false};
  JoinService svc(env, [&](const std::filesystem::path& answer) {
    testsupport::append(answer, R"({"event":"status","value":"restarting"})" "\n");
    testsupport::hold(refuse_reboot);
    testsupport::append(answer, R"({"event":"error","value":"the machine would not restart"})" "\n");
  });
  std::map<std::string, std::string> got;
  const auto release = [&] { svc.approve = refuse_reboot = true; };
  const int code = testsupport::drive_page(got, release, [&](Page& page, run::Desktop* dp, const testsupport::StopUnless& stop_unless) {
    if (!testsupport::join_phrase_shown(page, got, stop_unless)) return;
    got["join killed"] = page.kill_web_process(kJoin);
    if (stop_unless("join killed", "1")) return;
    got["join shot"] = testsupport::capture_screen("app-join-taken-up-after-page-killed.png");
    got["pairs while waiting"] = svc.asked("pair");
    svc.approve = true;
    got["joined"] = page.until(
        R"(return /paired — this machine will appear/.test(document.querySelector('[data-testid="join-site-dialog"]')?.textContent || '');)", "true");
    got["pairs"] = svc.asked("pair");
    page.script(R"(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;)");
    page.until(R"(return !!document.querySelector('[data-testid="join-site-dialog"]');)", "false");

    got["second start"] = std::to_string(std::system((testsupport::desktop_exe() + " --restart-prompt").c_str()));
    got["countdown"] = page.until("return " + kCountdown + ";", "true");
    if (stop_unless("countdown", "true")) return;
    page.script(R"(document.querySelector('[data-testid="restart-countdown"] .btn-destructive').click(); return 1;)");
    got["restarting"] = page.until("return " + kRestarting + ";", "true");
    if (stop_unless("restarting", "true")) return;
    got["restart killed"] = page.kill_web_process(kRestarting);
    if (stop_unless("restart killed", "1")) return;
    got["restart shot"] = testsupport::capture_screen("app-restart-taken-up-after-page-killed.png");
    page.script(R"(document.querySelector('[data-testid="restart-countdown"] .btn-destructive').click(); return 1;)");
    got["reboots while under way"] = svc.asked("reboot");
    refuse_reboot = true;
    got["restart failed"] = page.until(
        R"(return document.querySelector('[data-testid="restart-error"]')?.innerText.trim();)",
        R"("could not restart this machine\nthe machine would not restart")");
    got["reboots"] = svc.asked("reboot");
    dp->app->exit(0);
  });
  EXPECT_EQ(code, 0);
  svc.approve = refuse_reboot = true;
  EXPECT_EQ(got["footer"], "true");
  EXPECT_EQ(got["phrase"], "true");
  EXPECT_EQ(got["join killed"], "1");
  EXPECT_FALSE(got["join shot"].empty());
  EXPECT_EQ(got["pairs while waiting"], "1");
  EXPECT_EQ(got["joined"], "true");
  EXPECT_EQ(got["pairs"], "1");
  EXPECT_EQ(got["second start"], "0");
  EXPECT_EQ(got["countdown"], "true");
  EXPECT_EQ(got["restarting"], "true");
  EXPECT_EQ(got["restart killed"], "1");
  EXPECT_FALSE(got["restart shot"].empty());
  EXPECT_EQ(got["reboots while under way"], "1");
  EXPECT_EQ(got["restart failed"], R"("could not restart this machine\nthe machine would not restart")");
  EXPECT_EQ(got["reboots"], "1");
  EXPECT_EQ(svc.asked("cancel_pair"), "0");
}

}  // namespace
