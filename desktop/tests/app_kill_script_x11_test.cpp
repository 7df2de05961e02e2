// Kill and restart in the real window of what a kiosk runs on Linux: a shell script (which runs
// as its interpreter, and forks a worker) and programs started through /usr/bin/python3 (which
// runs as /usr/bin/python3.11). Each is gone, with what it forked, and marked; a recorded pid
// that runs an unrelated program is refused and runs on. The program's log has a line for each.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "app_page.h"
#include "support.h"
// Last: the X headers' macros would break the ones above.
#include "app_kiosk.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

const std::string kToasts =
    R"([...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.dataset.kind + ': ' + t.textContent))";

// Waits in the page until the expression answers something (for up to a minute); answers it.
std::string wait_for(Page& page, const std::string& expression) {
  return page.script("for (let i = 0; i < 600; i++) { const v = " + expression +
                     "; if (v) return v; await new Promise((r) => setTimeout(r, 100)); } return null;");
}

using testsupport::ended;

TEST(AppKillScript, ScriptsAndProgramsStartedThroughALinkAreKilledAndRestarted) {
  AppEnv env({.width = 1280, .height = 800, .window_manager = true}, false);
  const auto root = env.root();
  const auto kiosk = testsupport::kiosk_with_service(env);
  // Each script forks a worker and says its pid once both run.
  for (const char* name : {"logger", "logger-2"}) {
    const auto worker = kiosk / (std::string(name) + ".worker");
    testsupport::write_script(kiosk / (std::string(name) + ".sh"),
                              "sleep 600 &\necho $! > '" + worker.native() + ".tmp' && mv '" + worker.native() + ".tmp' '" +
                                  worker.native() + "'\nwhile :; do sleep 1; done");
  }
  auto python = [] { return std::vector<std::string>{"/usr/bin/python3", "-c", "import time; time.sleep(600)"}; };
  // Started as the service starts them: each the leader of a process group of its own.
  testsupport::Child logger(std::vector<std::string>{(kiosk / "logger.sh").native()});
  testsupport::Child render(python());
  testsupport::Child logger2(std::vector<std::string>{(kiosk / "logger-2.sh").native()});
  testsupport::Child render2(python());
  testsupport::Child stray(std::vector<std::string>{"/usr/bin/sleep", "600"});
  std::vector<pid_t> workers;
  for (const char* name : {"logger", "logger-2"}) {
    const auto worker = kiosk / (std::string(name) + ".worker");
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(worker); }));
    workers.push_back(std::stoi(testsupport::read_file(worker)));
  }

  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  auto entry = [](const std::string& id, const std::string& name, const std::string& exe) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","exe_path":")" + exe + R"(","launch_mode":"always","autolaunch":true})";
  };
  testsupport::write_file(root / "config" / "config.json",
                          R"({"processes":[)" + entry("s1", "logger", (kiosk / "logger.sh").native()) + "," +
                              entry("p1", "render", "/usr/bin/python3") + "," +
                              entry("s2", "logger-2", (kiosk / "logger-2.sh").native()) + "," +
                              entry("p2", "render-2", "/usr/bin/python3") + "," +
                              entry("x", "stray", (kiosk / "logger.sh").native()) + "]}");
  std::string states = "{";
  for (auto [id, child] : std::vector<std::pair<std::string, testsupport::Child*>>{
           {"s1", &logger}, {"p1", &render}, {"s2", &logger2}, {"p2", &render2}, {"x", &stray}}) {
    if (states.size() > 1) states += ",";
    states += "\"" + std::to_string(child->pid()) + R"(":{"id":")" + id + R"(","status":"RUNNING","timestamp":100})";
  }
  testsupport::write_file(root / "tmp" / "app_states.json", states + "}");

  // Each ask ends in the toast it should, or in the other one (looked for too, so that a wrong
  // end fails at once).
  struct Ask {
    const char* id;
    const char* action;
    std::string toast;
    std::string other;
  };
  const std::vector<Ask> asks = {
      {"s1", "kill", "success: logger was killed", "error: could not kill logger"},
      {"p1", "kill", "success: render was killed", "error: could not kill render"},
      {"s2", "restart", "success: logger-2 was stopped", "error: could not restart logger-2"},
      {"p2", "restart", "success: render-2 was stopped", "error: could not restart render-2"},
      {"x", "kill", "error: could not kill stray", "success: stray was killed"},
  };
  std::map<std::string, std::string> got;
  std::filesystem::path log;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    log = d.app->log_dir() / "vellmar-desktop.log";
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until(R"(return !!document.querySelector('[data-process-id="x"]');)", "true");
      for (const auto& ask : asks) {
        const std::string row = std::string("[data-process-id=\"") + ask.id + "\"]";
        page.script("document.querySelector('" + row + "').click(); return 1;");
        page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", R"("running")");
        page.until(std::string("return [...document.querySelectorAll('.detail-actions button')].find((b) => b.textContent.includes('") +
                       ask.action + " process'))?.disabled === false;",
                   "true");
        got[std::string(ask.id) + " confirm"] = page.script(std::string(R"(
          [...document.querySelectorAll('.detail-actions button')].find((b) => b.textContent.includes(')") + ask.action + R"( process')).click();
          for (let i = 0; i < 600 && !document.querySelector('[data-testid="confirm-dialog"]'); i++) await new Promise((r) => setTimeout(r, 100));
          const confirm = [...document.querySelectorAll('[data-testid="confirm-dialog"] button')].find((b) => b.textContent.trim() === ')" +
                                                             ask.action + R"(');
          if (!confirm) return 'no confirmation';
          confirm.click();
          return 'confirmed';)");
        got[ask.id] = wait_for(page, kToasts + ".find((t) => t.includes('" + ask.toast + "') || t.includes('" + ask.other + "'))");
      }
      dp->app->exit(0);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  EXPECT_EQ(code, 0);
  for (const auto& ask : asks) {
    EXPECT_EQ(got[std::string(ask.id) + " confirm"], "\"confirmed\"") << ask.id;
    EXPECT_NE(got[ask.id].find(ask.toast), std::string::npos) << ask.id << ": " << got[ask.id];
  }
  // Seen gone by the program before it said so; this process's reaper may come a moment later.
  for (auto [child, id] : std::vector<std::pair<testsupport::Child*, const char*>>{{&logger, "s1"}, {&render, "p1"}, {&logger2, "s2"}, {&render2, "p2"}})
    EXPECT_TRUE(got[id].starts_with("\"success") && testsupport::eventually([&] { return child->exited(); })) << id;
  for (pid_t worker : workers) EXPECT_TRUE(ended(worker)) << "worker " << worker;
  EXPECT_FALSE(stray.exited());
  const std::string after = testsupport::read_file(root / "tmp" / "app_states.json");
  auto doc = common::json::parse(after);
  ASSERT_TRUE(doc.ok()) << after;
  auto status_of = [&](const testsupport::Child& child) {
    const auto* record = doc->get(std::to_string(child.pid()));
    const auto* status = record ? record->get("status") : nullptr;
    return status && status->is_string() ? status->as_string() : std::string("none");
  };
  EXPECT_EQ(status_of(logger), "KILLED") << after;
  EXPECT_EQ(status_of(render), "KILLED") << after;
  EXPECT_EQ(status_of(logger2), "RESTARTING") << after;
  EXPECT_EQ(status_of(render2), "RESTARTING") << after;
  EXPECT_EQ(status_of(stray), "RUNNING") << after;

  const std::string lines = testsupport::read_file(log);
  auto has = [&](const std::string& line) { return lines.find(line) != std::string::npos; };
  EXPECT_TRUE(has("killed logger (pid " + std::to_string(logger.pid()) + "), as asked in the window")) << lines;
  EXPECT_TRUE(has("killed render (pid " + std::to_string(render.pid()) + "), as asked in the window")) << lines;
  EXPECT_TRUE(has("stopped logger-2 (pid " + std::to_string(logger2.pid()) + ") for a restart, as asked in the window")) << lines;
  EXPECT_TRUE(has("stopped render-2 (pid " + std::to_string(render2.pid()) + ") for a restart, as asked in the window")) << lines;
  EXPECT_TRUE(has("could not kill stray (pid " + std::to_string(stray.pid()) + "), as asked in the window: pid " +
                  std::to_string(stray.pid()) + " is running /usr/bin/sleep, not logger.sh — refusing to terminate it"))
      << lines;
}

}  // namespace
