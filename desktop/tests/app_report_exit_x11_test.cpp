// A screen report asked for when the data folder arrives is still under way when the program
// exits: the exit waits for it, and no report worker outlives the exit to touch what the
// exit took down; nor does the periodic reporter, which would read the environment and the
// root under whatever runs next in the process: it is gone by the time the exit returns, even
// with a pass in hand. The shell runs once per process: this is the only test here.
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

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Periodic reporter threads that have not ended: one counts itself on its first question here
// and leaves the count as its thread ends, before a join of it can return (the process's list
// of threads may still show a thread that was joined a moment ago).
std::atomic<int> reporters{0};
void count_reporter() {
  struct Alive {
    Alive() { ++reporters; }
    ~Alive() { --reporters; }
  };
  thread_local Alive alive;
}

// The screen check of the report worker waits until the exit has begun, so the report is
// under way at the exit whatever the machine's speed. So does the periodic reporter's first
// pass, which then goes on until the reporters were counted after the exit, or for kHeld: an
// exit that waits for the reporter sits that out, while one that leaves it to end by itself,
// woken or not, is counted with the reporter still in its pass (the exit takes milliseconds
// up to the count). Every other check answers at once.
class ExitGatedScreen final : public tcc::ScreenAccess {
 public:
  static constexpr auto kHeld = 2s;
  bool request() override {
    if (this_thread_name().starts_with("vellmar-tcc")) count_reporter();
    return false;
  }
  bool preflight() override {
    const std::string name = this_thread_name();
    if (name.starts_with("vellmar-tcc") && !reporter_in_pass.exchange(true)) {
      count_reporter();
      while (!exiting.load()) std::this_thread::sleep_for(10ms);
      const auto until = std::chrono::steady_clock::now() + kHeld;
      while (!counted.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      return true;
    }
    if (!name.starts_with("vellmar-rpt")) return false;
    in_flight.store(true);
    while (!exiting.load()) std::this_thread::sleep_for(10ms);
    return true;
  }
  std::atomic<bool> in_flight{false}, reporter_in_pass{false}, exiting{false}, counted{false};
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
  bool in_flight = false, reporter_in_pass = false;
  int workers_after_exit = -1, reporters_after_exit = -1;
  std::thread driver;
  run::Hooks hooks;
  hooks.screen = screen;
  hooks.after_setup = [&](run::Desktop& d) {
    auto leave = d.app->on_exit;
    d.app->on_exit = [&, leave](shell::App& app) {
      screen->exiting.store(true);
      leave(app);
      workers_after_exit = threads_named("vellmar-rpt");
      reporters_after_exit = reporters.load();
      screen->counted.store(true);
    };
    driver = std::thread([&, dp = &d] {
      // The folder arrives: the follower asks for a report out of turn, while the periodic
      // reporter is in its first pass.
      std::filesystem::create_directories(root);
      in_flight = eventually([&] { return screen->in_flight.load(); });
      reporter_in_pass = eventually([&] { return screen->reporter_in_pass.load(); });
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  ASSERT_TRUE(in_flight) << slurp(env.log());
  ASSERT_TRUE(reporter_in_pass) << slurp(env.log());
  // The worker was joined: its report is done.
  EXPECT_EQ(workers_after_exit, 0);
  // The periodic reporter sleeps a minute between passes: one still here when the exit
  // returned was left running, to end a pass later.
  EXPECT_EQ(reporters_after_exit, 0) << "the reporter \"vellmar-tcc\" outlived the exit";
}

}  // namespace
