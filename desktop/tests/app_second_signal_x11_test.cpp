// A signal ends the program as its menu's exit does, once what is under way has finished; a
// second one ends it at once, whatever is still under way.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "app_page.h"
#include "support.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using testsupport::AppEnv;
using testsupport::Page;

TEST(AppSignal, ASecondSignalEndsTheProgramAtOnceWhateverIsUnderWay) {
  AppEnv env;
  const auto told = env.dir() / "told";
  // Says that it heard TERM, and runs on.
  testsupport::Child stubborn("trap 'touch \"" + told.native() + "\"' TERM; while :; do sleep 0.05; done");
  const std::string shell = std::filesystem::canonical("/bin/sh").filename();
  std::filesystem::path log;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    log = d.app->log_dir() / "vellmar-desktop.log";
    Page watched{d};
    watched.watch_exit();
    driver = std::thread([&, page = watched]() mutable {
      page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      // A termination with a minute's grace, not waited for here.
      page.script("window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'terminate_pid', args: { pid: " +
                  std::to_string(stubborn.pid()) + ", expectedExe: '" + shell + "', gracefulTimeoutMs: 60000 } }).catch(() => {}); return 1;");
      testsupport::eventually([&] { return std::filesystem::exists(told); });
      ::kill(::getpid(), SIGTERM);
      // The first is heard before the second is sent.
      testsupport::eventually([&] { return testsupport::read_file(log).find("SIGTERM asked vellmar to end") != std::string::npos; });
      ::kill(::getpid(), SIGTERM);
    });
  };
  const int code = testsupport::run_in_process(hooks, driver);
  // Looked at once the program has gone: its termination had not come to the kill signal.
  const bool still_running = !stubborn.exited() && !testsupport::ended(stubborn.pid());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::filesystem::exists(told));
  EXPECT_TRUE(still_running) << "the program waited for the termination under way";
  const std::string lines = testsupport::read_file(log);
  EXPECT_NE(lines.find("SIGTERM asked vellmar to end"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("under way at the exit ended"), std::string::npos) << lines;
}

}  // namespace
