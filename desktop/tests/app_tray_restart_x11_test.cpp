// The notification area's "restart service" in a program running in this test process, beside
// its window: what it says is watched at a stand-in notification service, what it asks at a
// stand-in management service that answers the superuser's files, as the real one does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
#include "testing/dbus/py_service.h"
#include "app_page.h"
// Last: the X headers' macros would break project headers.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;
using testsupport::write_file;

// The service manager's fake says the service runs.
void service_runs(AppEnv& env) {
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
}

// The notifications shown so far, as (summary, body) pairs.
std::vector<std::pair<std::string, std::string>> notices(const std::filesystem::path& shown) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(slurp(shown));
  for (std::string line; std::getline(lines, line);) {
    auto n = common::json::parse(line);
    if (!n || !n->get("summary") || !n->get("body")) continue;
    out.emplace_back(n->get("summary")->as_string(), n->get("body")->as_string());
  }
  return out;
}

// The icon's "restart service" says what the window says. Pressed while a restart the window
// asked is under way, it asks nothing more and says the restart is under way, not that it
// failed; where the request cannot even be made (the service's nonce is missing) its failure
// says, beside the cause, that nothing was asked of the service.
TEST(AppTrayRestart, SaysWhatTheWindowSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's answers are the superuser's files";
  AppEnv env;
  service_runs(env);
  const auto shown = env.dir() / "notifications.jsonl";
  vellmar::testing::dbus::PyService notifications(AppEnv::script("fake_notifications.py"), {shown.native()},
                                                  (env.dir() / "fake_notifications.py.log").native());
  ASSERT_TRUE(notifications.ready()) << notifications.log();
  const auto root = env.root();
  std::filesystem::create_directories(root / "ipc/requests");
  write_file(root / "ipc/request_nonce", "n1");
  // The service holds its answer to the window's restart until the icon has been pressed.
  std::atomic<bool> answer{false};
  testsupport::FakeService fake(root / "ipc/requests", [&](const std::filesystem::path& path, const common::json::Value&) {
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!answer && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    testsupport::append(path, "{\"event\":\"done\"}\n");
  });
  std::map<std::string, std::string> got;
  std::vector<std::pair<std::string, std::string>> said;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      testsupport::Page page{*dp};
      std::string menu;
      if (!eventually([&] { return (menu = env.tray_menu()).find("label service: running\n") != std::string::npos; }))
        got["menu"] = menu;
      got["page"] = page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      auto window = std::async(std::launch::async, [&] {
        return page.script("return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'service_restart', "
                           "args: {} }).then((ok) => ({ ok }), (error) => ({ error: String(error) }));");
      });
      got["window asked"] = eventually([&] { return fake.bodies().size() == 1; }) ? "yes" : "no";
      // The window's own second press while its first is under way: under way, not a failure.
      got["status under way"] = page.script(
          "return (await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'service_status', args: {} })).restarting;");
      got["window under way"] = page.script(
          "return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'service_restart', "
          "args: {} }).then((ok) => ({ ok }), (error) => ({ error }));");
      got["pressed under way"] = env.tray_click("restart service") ? "yes" : "no";
      eventually([&] { return notices(shown).size() == 1; });
      answer = true;
      got["window"] = window.get();
      // Without the nonce no request can be made.
      std::filesystem::remove(root / "ipc/request_nonce");
      got["pressed without nonce"] = env.tray_click("restart service") ? "yes" : "no";
      eventually([&] { return notices(shown).size() == 2; });
      // A page that comes back now learns how the last restart ended.
      got["status after"] = page.script(
          "const s = await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'service_status', args: {} }); "
          "return [s.restarting, s.restartFailure?.kind, s.restartFailure?.message.startsWith('could not read ')];");
      said = notices(shown);
      got["requests"] = std::to_string(fake.bodies().size());
      dp->app->exit(0);
    });
  };
  std::string exe = testsupport::desktop_exe();
  char* argv[] = {exe.data(), const_cast<char*>("--tray"), nullptr};
  const int code = run::run(2, argv, hooks);
  answer = true;
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["menu"], "");
  EXPECT_EQ(got["page"], R"("vellmar:complete")");
  EXPECT_EQ(got["window asked"], "yes");
  EXPECT_EQ(got["status under way"], "true");
  EXPECT_EQ(got["status after"], R"([false,"not-asked",true])");
  EXPECT_EQ(got["window under way"], R"({"error":{"message":"the service is being restarted","kind":"under-way"}})");
  EXPECT_EQ(got["pressed under way"], "yes");
  EXPECT_EQ(got["pressed without nonce"], "yes");
  ASSERT_EQ(said.size(), 2u) << slurp(shown) << slurp(env.log());
  EXPECT_EQ(said[0].first, "vellmar — restarting");
  EXPECT_EQ(said[0].second, "the service is being restarted — nothing more was asked of it");
  EXPECT_EQ(said[1].first, "restart failed");
  EXPECT_EQ(said[1].second.rfind("could not read ", 0), 0u) << said[1].second;
  const std::string unasked = " — nothing was asked of the vellmar service";
  EXPECT_EQ(said[1].second.substr(said[1].second.size() - std::min(said[1].second.size(), unasked.size())), unasked);
  // The window's restart went through; the icon's presses asked nothing of the service.
  EXPECT_EQ(got["window"], R"({"ok":{"method":"seam","stateBefore":"running"}})");
  EXPECT_EQ(got["requests"], "1");
  EXPECT_EQ(slurp(env.log()).find("could not restart the service: the service is being restarted"), std::string::npos);
}

}  // namespace
