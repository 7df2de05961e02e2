// Answers to a page's calls at volume, in a running application on a private X server and
// bus: thousands of application answers of 3 KB to 100 KB, one after another and all at once,
// answered from the event loop and from worker threads; thousands of folder listings at once
// through the built-in disk questions, every one on the disk pool's few threads. The program
// stays up and every answer arrives whole.
// Also: a refused navigation is logged without the address's query and fragment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/builtin.h"
#include "shell/main_thread.h"
#include "shell/tasks.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::big_text;
using shell_test::json_string;

// Threads of this process alive now whose name starts with `prefix`. Only the pool's own are
// counted: the toolkit's and the web engine's threads come and go with the machine's pace.
std::size_t threads_named(std::string_view prefix) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class ShellBridgeAnswers : public ::testing::Test {
 protected:
  ShellBridgeAnswers() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    // A folder whose listing is about 20 KB.
    fs::create_directories(dir_ / "listed");
    for (int i = 0; i < 160; ++i) std::ofstream(dir_ / "listed" / (std::to_string(1000 + i) + std::string(80, 'n')));
  }

  shell::AppConfig config() {
    return shell_test::one_page_config("com.vellmar.answerstest", "answers", "1.0.0", {"fs.read_dir"},
                                       {(dir_ / "listed/**").native()});
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-answers"};
  const fs::path& dir_ = home_.dir();
};

TEST_F(ShellBridgeAnswers, ThousandsOfLargeAnswersArriveWhole) {
  common::log::ScopedCapture capture(common::log::Level::Info);
  shell::App app(config());
  // The application's answers: `big` with {n, size, off}; `off` answers from a worker
  // thread, as command bodies do, otherwise on the event loop at once.
  shell::TaskPool workers("answers", 2, 16, 1s, 100000);
  app.on_command = [&](shell::Call call) {
    auto args = common::json::parse(std::get<std::string>(call.body));
    const common::json::Value* n = args ? args->get("n") : nullptr;
    const common::json::Value* size = args ? args->get("size") : nullptr;
    const common::json::Value* off = args ? args->get("off") : nullptr;
    if (call.name != "big" || !n || !size || !n->as_u64() || !size->as_u64())
      return call.reply.error("unknown call");
    std::string text = json_string(big_text(*n->as_u64(), *size->as_u64()));
    if (!off || !off->is_bool() || !off->as_bool()) return call.reply.ok(std::move(text));
    auto shared = std::make_shared<shell::Call>(std::move(call));
    auto spawned = workers.spawn([shared, text] { shared->reply.ok(text); });
    if (spawned != shell::TaskPool::Spawned::Started) shared->reply.error("no worker");
  };

  std::map<std::string, std::string> got;
  std::size_t pool_peak = 0;
  std::uint64_t pool_ran = 0;
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread([&] {
      // Each script's wait only catches a hang: it stays above what a machine several times as
      // busy as this one needs for thousands of answers (the test's own limit is the bound).
      shell_test::Page main{app, "main", std::string(shell_test::kInvoke) + std::string(shell_test::kBigText), 240s};
      if (!main.wait_loaded()) {
        got["loaded"] = "no";
        app.exit(0);
        return;
      }
      // One after another: every size from 3 KB up, from the loop and from workers.
      got["in a row"] = main.script(R"(
        let whole = 0;
        for (let i = 0; i < 1500; ++i) {
          const size = [3072, 6144, 16384, 60000, 102400][i % 5];
          if (intact(await invoke('big', { n: i, size, off: i % 2 === 1 }), i, size)) ++whole;
        }
        return whole;)");
      // All at once.
      got["at once"] = main.script(R"(
        const calls = [];
        for (let i = 0; i < 3000; ++i) {
          const size = i % 10 === 0 ? 102400 : 6144;
          calls.push(invoke('big', { n: i + 7, size, off: i % 3 !== 0 }).then((r) => intact(r, i + 7, size)));
        }
        return (await Promise.all(calls)).filter((ok) => ok).length;)");
      // Thousands of listings at once, through the disk questions' pool, while its threads
      // are counted; the pool's own count of what it ran tells whether every listing was its.
      const std::uint64_t ran_before = shell::run_on_main([&] { return app.disk_tasks_run(); }).get();
      std::atomic<bool> listing{true};
      std::thread sampler([&] {
        while (listing) {
          pool_peak = std::max(pool_peak, threads_named("shell-disk-"));
          std::this_thread::sleep_for(1ms);
        }
      });
      got["listings"] = main.script(R"(
        const calls = [];
        for (let i = 0; i < 1500; ++i) calls.push(invoke('shell:fs.read_dir', { path: args.p }));
        const answers = await Promise.all(calls);
        const first = JSON.stringify(answers[0]);
        return { same: answers.filter((r) => JSON.stringify(r) === first).length,
                 entries: answers[0].ok ? answers[0].ok.length : JSON.stringify(answers[0]) };)",
                                    R"({"p":)" + json_string((dir_ / "listed").native()) + "}");
      listing = false;
      sampler.join();
      pool_ran = shell::run_on_main([&] { return app.disk_tasks_run(); }).get() - ran_before;
      // A navigation away is refused; the log names the address without its query.
      main.script("location.href = 'https://127.0.0.1:8443/away?token=s3cr3t#k3y'; return 1;");
      (void)shell_test::polled([&] { return capture.sink().count("refused to navigate") > 0; });  // the log tells below
      got["still answers"] = main.script("return (await invoke('big', { n: 1, size: 4 })).ok;");
      app.exit(0);
    });
    return common::ok;
  };
  char arg0[] = "shell-answers-test";
  char* argv[] = {arg0, nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  workers.stop();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(got["loaded"], "");

  EXPECT_EQ(got["in a row"], "1500");
  EXPECT_EQ(got["at once"], "3000");
  EXPECT_EQ(got["listings"], R"({"same":1500,"entries":160})");
  // Every listing ran on the disk pool's threads, never more of them at once than its four,
  // not on a thread each.
  EXPECT_EQ(pool_ran, 1500u) << "listings the disk pool did not run itself";
  EXPECT_GE(pool_peak, 1u);
  EXPECT_LE(pool_peak, shell::builtin::kDiskThreads);
  EXPECT_EQ(got["still answers"], R"("1:1:")");

  EXPECT_EQ(capture.sink().count("refused to navigate main to https://127.0.0.1:8443/away"), 1u);
  for (const auto& line : capture.sink().lines()) {
    EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("k3y"), std::string::npos) << line.message;
  }
}

}  // namespace
