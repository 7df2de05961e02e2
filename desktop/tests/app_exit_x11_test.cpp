// The explicit exit as the page sees it: clean-up runs while the window is still there, and
// what the clean-up hands the page still reaches it.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;

// The JSON text of a script's result in the main window (from a thread other than the loop's).
std::string script(run::Desktop& d, const std::string& body) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto fut = promise->get_future();
  shell::post_to_main([&d, body, promise] {
    d.app->window("main")->run_script(body, "{}", [promise](auto r) {
      promise->set_value(r ? *r : "script error: " + r.error());
    });
  });
  if (fut.wait_for(60s) != std::future_status::ready) return "timeout";
  return fut.get();
}

// A document changed just before an explicit exit, inside the watchers' quiet time: its
// event still reaches the page before the window goes.
TEST(AppPage, ChangeRightBeforeTheExitStillReachesThePage) {
  AppEnv env;
  std::filesystem::create_directories(env.root() / "config");
  testsupport::write_file(env.root() / "config" / "config.json", R"({"processes":[]})");
  std::string ready, heard;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    // The exit handler's own clean-up runs inside this wrapper; afterwards the page (still
    // there until the loop has ended) is asked what it heard, with the loop driven here.
    auto leave = d.app->on_exit;
    d.app->on_exit = [&, leave](shell::App& app) {
      testsupport::write_file(env.root() / "config" / "config.json", R"({"processes":[{"id":"late"}]})");
      leave(app);
      bool done = false;
      app.window("main")->run_script(
          R"(return window.events.filter((e) => e.event === "vellmar://file-changed").map((e) => e.payload.file);)",
          "{}", [&](auto r) {
            heard = r ? *r : "script error: " + r.error();
            done = true;
          });
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    };
    driver = std::thread([&, dp = &d] {
      for (auto end = std::chrono::steady_clock::now() + 60s;
           ready != R"("vellmar:complete")" && std::chrono::steady_clock::now() < end;) {
        ready = script(*dp, "return location.protocol + document.readyState;");
        if (ready != R"("vellmar:complete")") std::this_thread::sleep_for(50ms);
      }
      script(*dp, R"(window.events = []; const before = window.__vellmarEvent;
                     window.__vellmarEvent = (event, payload) => { window.events.push({ event, payload });
                       if (before) before(event, payload); }; return 1;)");
      dp->app->exit(0);
    });
  };
  std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
  char* argv[] = {exe.data(), nullptr};
  int code = run::run(1, argv, hooks);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ready, R"("vellmar:complete")");
  EXPECT_EQ(heard, R"(["config"])");
}

}  // namespace
