// A screen report asked for when the data folder arrives is still under way when the program
// exits: the exit waits for it, and no report worker outlives the exit to touch what the
// exit took down; nor does the periodic reporter, which would read the environment and the
// root under whatever runs next in the process. The shell runs once per process: this is the
// only test here.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app_page.h"
#include "run/run.h"
#include "tcc/tcc.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;

// The screen check of the report worker waits until the exit has begun, so the report is
// under way at the exit whatever the machine's speed; every other check answers at once.
class ExitGatedScreen final : public tcc::ScreenAccess {
 public:
  bool request() override { return false; }
  bool preflight() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (!std::string_view(name).starts_with("vellmar-rpt")) return false;
    in_flight.store(true);
    while (!exiting.load()) std::this_thread::sleep_for(10ms);
    return true;
  }
  std::atomic<bool> in_flight{false}, exiting{false};
};

// Threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (slurp(task.path() / "comm").starts_with(prefix)) ++n;
  return n;
}

TEST(AppReportAtExit, AReportUnderWayAtTheExitEndsBeforeTheExitDoes) {
  AppEnv env;
  const auto root = env.dir() / "late-root";
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  auto screen = std::make_shared<ExitGatedScreen>();
  bool in_flight = false;
  int workers_after_exit = -1;
  std::thread driver;
  run::Hooks hooks;
  hooks.screen = screen;
  hooks.after_setup = [&](run::Desktop& d) {
    auto leave = d.app->on_exit;
    d.app->on_exit = [&, leave](shell::App& app) {
      screen->exiting.store(true);
      leave(app);
      workers_after_exit = threads_named("vellmar-rpt");
    };
    driver = std::thread([&, dp = &d] {
      // The folder arrives: the follower asks for a report out of turn.
      std::filesystem::create_directories(root);
      in_flight = eventually([&] { return screen->in_flight.load(); });
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  ASSERT_TRUE(in_flight) << slurp(env.log());
  // The worker was joined: its report is done.
  EXPECT_EQ(workers_after_exit, 0);
  // The periodic reporter sleeps a minute between passes: still here, it was left running.
  EXPECT_TRUE(eventually([] { return threads_named("vellmar-tcc") == 0; })) << "the reporter outlived the exit";
}

}  // namespace
