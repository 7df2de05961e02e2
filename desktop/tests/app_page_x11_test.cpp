// The management page in the real window: its embedded files load through our scheme, the
// page's bridge round-trips commands and events with the running application, and the window
// is kept as a picture in the light and the dark appearance (test artefacts under
// <build>/artifacts).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "run/run.h"
#include "page_driver.h"
#include "shell/main_thread.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"


namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;
using testsupport::capture;

TEST(AppPage, EmbeddedPageRunsInTheWindowWithTheBridge) {
  AppEnv env;
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render"}]})");
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      // The script ran, asked for the theme, rendered the frame and read config.json.
      got["row"] = page.until(R"(return !!document.querySelector('[data-process-id="a"]');)", "true");
      got["protocol"] = page.script("return location.protocol;");
      got["style"] = page.script(
          R"(return getComputedStyle(document.querySelector('[data-titlebar]')).borderBottomStyle;)");
      got["font"] = page.script(R"(await document.fonts.load('14px "Geist"'); await document.fonts.load('14px "Geist Mono"');
                                   return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family).sort().join();)");
      got["logo"] = page.script(R"(return (await fetch('/vellmar-eye.svg')).status;)");
      // A change on disk comes back as an event and the page reads the document again.
      testsupport::write_file(env.root() / "config" / "config.json",
                              R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render"},{"id":"b","name":"audio"}]})");
      got["event"] = page.until(R"(return !!document.querySelector('[data-process-id="b"]');)", "true");
      page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
      // The page's menu stores the choice; the host answers with the theme it now draws.
      for (const char* theme : {"light", "dark"}) {
        page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click();
                       await new Promise((r) => setTimeout(r, 50));
                       document.querySelector('[data-testid="menu-appearance"]').click();
                       await new Promise((r) => setTimeout(r, 50));
                       document.querySelector('[data-testid="menu-appearance-)" +
                    std::string(theme) + R"("]').click(); return 1;)");
        got[std::string("class ") + theme] =
            page.until("return document.documentElement.classList.contains('" + std::string(theme) + "');", "true");
        std::this_thread::sleep_for(500ms);
        got[std::string("shot ") + theme] = capture(std::string("front-main-") + theme + ".png");
      }
      dp->app->exit(0);
    });
  };
  std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
  char* argv[] = {exe.data(), nullptr};
  int code = run::run(1, argv, hooks);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["row"], "true");
  EXPECT_EQ(got["protocol"], R"("vellmar:")");
  EXPECT_EQ(got["style"], R"("solid")");
  EXPECT_EQ(got["font"], R"("Geist,Geist Mono")");
  EXPECT_EQ(got["logo"], "200");
  EXPECT_EQ(got["event"], "true");
  EXPECT_EQ(got["class light"], "true");
  EXPECT_EQ(got["class dark"], "true");
  EXPECT_FALSE(got["shot light"].empty());
  EXPECT_FALSE(got["shot dark"].empty());
}

}  // namespace
