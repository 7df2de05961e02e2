// The real window, with a stand-in management service: a restart of the machine that the
// service answers while the page's web process is gone is shown by the page that comes back,
// which counts down to no second one; a pairing waiting for its approval gives way to the
// countdown of a later start, is not called off, and comes back after it. Pictures go to
// <build>/artifacts.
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
#include "shell/main_thread.h"
#include "shell/tests/widgets.h"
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

// The line the window's bar shows once it shows one that begins with `start`.
std::string bar_line(const std::string& start) {
  std::string all;
  testsupport::eventually([&] {
    all = shell::run_on_main([] { return shell_test::shown_text(shell_test::toplevel_titled("vellmar")); }).get();
    return all.find(start) != std::string::npos;
  });
  const auto at = all.find(start);
  return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
}

// A restart the service answers while the page is gone is shown by the page that comes back
// (its countdown does not come back to count to another), and a pairing waiting for its
// approval gives way to the countdown of a later start, uncalled off, and comes back after it.
TEST(AppPageReturn, ARestartAnsweredWhileThePageIsGoneIsShownAndAPairingWaitsBehindItsCountdown) {
  AppEnv env({.width = 1280, .height = 800});
  std::atomic<bool> answer_reboot{false}, reboot_answered{false};
  JoinService svc(env, [&](const std::filesystem::path& answer) {
    testsupport::hold(answer_reboot);
    testsupport::append(answer, R"({"event":"done"})" "\n");
    reboot_answered = true;
  });
  const std::string kSaid =
      R"([...document.querySelectorAll('[data-testid="toast-title"]')].some((t) => t.textContent === 'restarting this machine'))";
  std::map<std::string, std::string> got;
  const auto release = [&] { svc.approve = answer_reboot = true; };
  const int code = testsupport::drive_page(got, release, [&](Page& page, run::Desktop* dp, const testsupport::StopUnless& stop_unless) {
    if (!testsupport::join_phrase_shown(page, got, stop_unless)) return;
    got["second start"] = std::to_string(std::system((testsupport::desktop_exe() + " --restart-prompt").c_str()));
    got["countdown over the join"] =
        page.until("return " + kCountdown + " && !document.querySelector('[data-testid=\"join-site-dialog\"]');", "true");
    if (stop_unless("countdown over the join", "true")) return;
    got["cancels as it gave way"] = svc.asked("cancel_pair");
    page.script(R"(document.querySelector('[data-testid="restart-countdown"] .btn-destructive').click(); return 1;)");
    got["restarting"] = page.until("return " + kRestarting + ";", "true");
    if (stop_unless("restarting", "true")) return;
    // The page goes; the service answers before the page is back.
    page.script("window.before = true; return 1;");
    auto killed = vellmar::testing::child::descendants(getpid(), "WebKitWebProcess");
    for (pid_t p : killed) kill(p, SIGKILL);
    answer_reboot = true;
    got["killed"] = std::to_string(killed.size());
    got["said"] = page.until("return !window.before && " + kSaid + ";", "true");
    if (stop_unless("said", "true")) return;
    got["answered"] = reboot_answered ? "true" : "false";
    got["bar"] = bar_line("The page stopped and was loaded again");
    got["restart shot"] = testsupport::capture_screen("app-restart-answered-while-page-gone.png");
    // The countdown gone, the join back as it stood: the same phrase, nothing asked again.
    got["join back"] = page.until("return !" + kCountdown + " && " + kJoin + ";", "true");
    if (stop_unless("join back", "true")) return;
    got["join shot"] = testsupport::capture_screen("app-join-back-after-countdown.png");
    got["reboots"] = svc.asked("reboot");
    svc.approve = true;
    got["joined"] = page.until(
        R"(return /paired — this machine will appear/.test(document.querySelector('[data-testid="join-site-dialog"]')?.textContent || '');)", "true");
    got["pairs"] = svc.asked("pair");
    dp->app->exit(0);
  });
  EXPECT_EQ(code, 0);
  svc.approve = answer_reboot = true;
  EXPECT_EQ(got["footer"], "true");
  EXPECT_EQ(got["phrase"], "true");
  EXPECT_EQ(got["second start"], "0");
  EXPECT_EQ(got["countdown over the join"], "true");
  EXPECT_EQ(got["cancels as it gave way"], "0");
  EXPECT_EQ(got["restarting"], "true");
  EXPECT_NE(got["killed"], "0");
  EXPECT_EQ(got["said"], "true");
  EXPECT_EQ(got["answered"], "true");
  // The bar names what came back: the pairing, not the prompt the restart answered.
  EXPECT_EQ(got["bar"],
            "The page stopped and was loaded again: its process crashed or was killed, as the system does when memory runs "
            "low. Back with it: the pairing under way; anything else on it that was not saved is gone.");
  EXPECT_FALSE(got["restart shot"].empty());
  EXPECT_EQ(got["join back"], "true");
  EXPECT_FALSE(got["join shot"].empty());
  EXPECT_EQ(got["reboots"], "1");
  EXPECT_EQ(got["joined"], "true");
  EXPECT_EQ(got["pairs"], "1");
  EXPECT_EQ(svc.asked("cancel_pair"), "0");
}

}  // namespace
