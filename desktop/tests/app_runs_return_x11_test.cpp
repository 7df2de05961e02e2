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

#include "common/json.h"
#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

const std::string kCountdown = R"(!!document.querySelector('[data-testid="restart-countdown"]'))";

// What the page asked of the service goes on when the page goes: the page that comes back
// takes the pairing and the machine's restart up where they stand, and neither is asked twice.
TEST(AppPageReturn, APairingAndAMachineRestartUnderWayAreTakenUpAndAskedOnce) {
  AppEnv env({.width = 1280, .height = 800});
  const auto root = env.root();
  std::filesystem::create_directories(root / "config");
  testsupport::write_file(root / "config" / "config.json", R"({"processes":[]})");
  // The service runs and writes its status: the footer offers "join site".
  std::filesystem::create_directories(root / "tmp");
  testsupport::write_file(root / "tmp" / "service_status.json", R"({"firebase":{"connected":false},"service":{"version":"4.1.24"}})");
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  std::filesystem::create_directories(root / "ipc/requests");
  testsupport::write_file(root / "ipc/request_nonce", "n1");
  std::atomic<bool> approve{false};
  std::atomic<bool> refuse_reboot{false};
  auto hold = [](std::atomic<bool>& until) {
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!until && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  };
  testsupport::FakeService fake(root / "ipc/requests", [&](const std::filesystem::path& answer, const common::json::Value& body) {
    const std::string verb = body.get("verb")->as_string();
    if (verb == "pair") {
      testsupport::append(answer, R"({"event":"phrase","value":{"pairPhrase":"amber river"}})" "\n");
      hold(approve);
      testsupport::append(answer, R"({"event":"authorized","value":{"siteId":"s1","serviceRestarted":false}})" "\n");
    } else if (verb == "reboot") {
      testsupport::append(answer, R"({"event":"status","value":"restarting"})" "\n");
      hold(refuse_reboot);
      testsupport::append(answer, R"({"event":"error","value":"the machine would not restart"})" "\n");
    } else {
      testsupport::append(answer, R"({"event":"done"})" "\n");
    }
  });
  auto asked = [&](const std::string& verb) {
    int n = 0;
    for (const auto& b : fake.bodies())
      if (b.get("verb") && b.get("verb")->as_string() == verb) ++n;
    return std::to_string(n);
  };
  const std::string kJoin = R"(document.querySelector('[data-testid="join-phrase"]')?.textContent === 'amber river')";
  const std::string kRestarting =
      R"([...document.querySelectorAll('[data-testid="restart-countdown"] button')].some((b) => b.textContent === 'restarting…' && b.disabled))";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto stop_unless = [&](const std::string& key, const std::string& want) {
        if (got[key] == want) return false;
        approve = refuse_reboot = true;
        dp->app->exit(0);
        return true;
      };
      got["footer"] = page.until(R"(return !!document.querySelector('[data-testid="footer-join"]');)", "true");
      if (stop_unless("footer", "true")) return;
      page.click("footer-join");
      got["phrase"] = page.until("return " + kJoin + ";", "true");
      if (stop_unless("phrase", "true")) return;
      got["join killed"] = page.kill_web_process(kJoin);
      if (stop_unless("join killed", "1")) return;
      got["join shot"] = testsupport::capture_screen("app-join-taken-up-after-page-killed.png");
      got["pairs while waiting"] = asked("pair");
      approve = true;
      got["joined"] = page.until(
          R"(return /paired — this machine will appear/.test(document.querySelector('[data-testid="join-site-dialog"]')?.textContent || '');)", "true");
      got["pairs"] = asked("pair");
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
      got["reboots while under way"] = asked("reboot");
      refuse_reboot = true;
      got["restart failed"] = page.until(
          R"(return document.querySelector('[data-testid="restart-error"]')?.innerText.trim();)",
          R"("could not restart this machine\nthe machine would not restart")");
      got["reboots"] = asked("reboot");
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  approve = refuse_reboot = true;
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
  EXPECT_EQ(asked("cancel_pair"), "0");
}

}  // namespace
