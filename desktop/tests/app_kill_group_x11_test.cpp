// Kill and restart in the real window, beside a stand-in service that acts on the records as
// the real one does: each entry runs as a launcher script in a process group of its own; a
// RUNNING record whose pid died is a crash, relaunched; a dead pid whose record says
// RESTARTING is started again; either way the old record is dropped and the new instance's
// written. A restart of a launcher whose player takes 2 s to close leaves one instance, and no
// record is written again after the service dropped it; a kill of a launcher whose worker
// ignores TERM is marked before the launcher dies, and nothing is relaunched; an exit during a
// kill waits for it and says how it ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app_stand_in_service.h"
// Last: the X headers' macros would break the ones above.
#include "app_kiosk.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::AppEnv;
using testsupport::Page;
using testsupport::running;
using testsupport::StandInService;
using testsupport::wait_for;
using testsupport::kToasts;
namespace json = common::json;

TEST(AppKillGroup, RestartLeavesOneInstanceAndAKillIsMarkedBeforeItsFirstSignalEvenAtTheExit) {
  AppEnv env({.width = 1280, .height = 800, .window_manager = true}, false);
  const auto root = env.root();
  const auto kiosk = testsupport::kiosk_with_service(env);
  // A player that takes 2 s to close; a worker that ignores TERM. Each launcher runs (does not
  // exec) its program and waits for it, so the launcher dies at TERM before its program does.
  testsupport::write_script(kiosk / "player.sh", "trap 'sleep 2; exit 0' TERM\nwhile :; do sleep 0.1; done");
  testsupport::write_script(kiosk / "stubborn.sh", "trap '' TERM\nwhile :; do sleep 0.1; done");
  // Each launcher copies the states as they stand at its TERM: the service, reading them every
  // 50 ms, mostly passes by a mark written just after the first signal.
  const auto states_path = root / "tmp" / "app_states.json";
  testsupport::write_launcher(kiosk, "show", "'" + (kiosk / "player.sh").native() + "'", states_path);
  testsupport::write_launcher(kiosk, "holder", "'" + (kiosk / "stubborn.sh").native() + "' holder", states_path);
  testsupport::write_launcher(kiosk, "late", "'" + (kiosk / "stubborn.sh").native() + "' late", states_path);
  // A wrapper that hands itself over to its program: the process is that program.
  testsupport::write_script(kiosk / "wrapper.sh", "exec /usr/bin/sleep 600");
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  auto entry = [&](const std::string& id, const std::string& script) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","exe_path":")" + (kiosk / script).native() +
           R"(","launch_mode":"always","autolaunch":true})";
  };
  testsupport::write_file(root / "config" / "config.json", R"({"processes":[)" + entry("show", "show.sh") + "," +
                                                               entry("holder", "holder.sh") + "," + entry("late", "late.sh") + "," +
                                                               entry("wrap", "wrapper.sh") + "]}");
  StandInService service(root / "tmp" / "app_states.json", {{"show", (kiosk / "show.sh").native()},
                                                           {"holder", (kiosk / "holder.sh").native()},
                                                           {"late", (kiosk / "late.sh").native()},
                                                           {"wrap", (kiosk / "wrapper.sh").native()}});
  const std::string player = (kiosk / "player.sh").native();
  const std::string holder_worker = (kiosk / "stubborn.sh").native() + "\0holder"s;
  const std::string late_worker = (kiosk / "stubborn.sh").native() + "\0late"s;
  ASSERT_TRUE(testsupport::eventually([&] { return running(player) == 1 && running(holder_worker) == 1 && running(late_worker) == 1; }));
  const pid_t show_pid = service.pid_of("show");
  const pid_t holder_pid = service.pid_of("holder");
  const pid_t late_pid = service.pid_of("late");
  const pid_t wrap_pid = service.pid_of("wrap");
  ASSERT_TRUE(testsupport::eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(wrap_pid) + "/exe", ec) == "/usr/bin/sleep";
  }));

  std::map<std::string, std::string> got;
  std::filesystem::path log;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    log = d.app->log_dir() / "vellmar-desktop.log";
    Page watched{d};
    watched.watch_exit();
    driver = std::thread([&, page = watched]() mutable {
      page.until(R"(return !!document.querySelector('[data-process-id="wrap"]');)", "true");
      auto ask = [&](const std::string& id, const std::string& action) { return testsupport::press(page, id, action, "running"); };
      // Waits until the service has looked at the records twice more: whatever the window wrote
      // before has been acted on.
      auto settle = [&] {
        const int from = service.passes.load();
        testsupport::eventually([&] { return service.passes.load() >= from + 2; });
      };

      got["restart"] = ask("show", "restart");
      got["restart toast"] = wait_for(page, kToasts + ".find((t) => t.includes('show was stopped') || t.includes('could not restart show'))");
      settle();
      got["players"] = std::to_string(running(player));

      // Refused, in words that say why the process is another program; its record as it was.
      got["wrap"] = ask("wrap", "kill");
      got["wrap toast"] = wait_for(page, kToasts + ".find((t) => t.includes('could not kill wrap') || t.includes('wrap was killed'))");
      settle();
      got["wrap record"] = testsupport::read_file(env.root() / "tmp" / "app_states.json");

      got["kill"] = ask("holder", "kill");
      got["kill toast"] = wait_for(page, kToasts + ".find((t) => t.includes('holder was killed') || t.includes('could not kill holder'))");
      settle();

      // An exit while a kill waits out its grace: the launcher is gone, its worker not yet.
      got["late kill"] = ask("late", "kill");
      got["busy"] = page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", R"("killing…")");
      got["busy shot"] = testsupport::capture_screen("app-kill-under-way.png");
      testsupport::eventually([&] { return testsupport::ended(late_pid); });
      got["late worker before exit"] = running(late_worker) == 1 ? "running" : "gone";
      got["exit"] = page.call("exit_app", "{}");
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  // Looked at once the program has gone, before anything else could end it.
  const int late_left = running(late_worker);
  EXPECT_EQ(code, 0);

  // Restart: stopped once, started once by the service, never relaunched as a crash, and the
  // old pid's record never written again: one player runs.
  EXPECT_EQ(got["restart"], "\"confirmed\"");
  EXPECT_NE(got["restart toast"].find("success: show was stopped"), std::string::npos) << got["restart toast"];
  EXPECT_EQ(service.status_at_death(show_pid), "RESTARTING");
  EXPECT_EQ(testsupport::status_at_term(kiosk, "show", show_pid), "RESTARTING");
  EXPECT_EQ(got["players"], "1");
  // Kill: the service found the launcher's death wanted, and started nothing.
  EXPECT_EQ(got["kill"], "\"confirmed\"");
  EXPECT_NE(got["kill toast"].find("success: holder was killed"), std::string::npos) << got["kill toast"];
  EXPECT_EQ(service.status_at_death(holder_pid), "KILLED");
  EXPECT_EQ(testsupport::status_at_term(kiosk, "holder", holder_pid), "KILLED");
  EXPECT_EQ(running(holder_worker), 0);
  EXPECT_EQ(service.started.load(), 1);
  EXPECT_EQ(service.relaunched.load(), 0);
  EXPECT_EQ(service.recreated.load(), 0);
  // The wrapper: refused, its record put back, still running.
  EXPECT_EQ(got["wrap"], "\"confirmed\"");
  EXPECT_TRUE(got["wrap toast"].starts_with("\"error: could not kill wrap")) << got["wrap toast"];
  EXPECT_NE(got["wrap toast"].find("pid " + std::to_string(wrap_pid) + " is running /usr/bin/sleep, not " +
                                   (kiosk / "wrapper.sh").native() + " — refusing to terminate it: wrapper.sh hands itself over to "
                                   "/usr/bin/sleep (exec), so its process runs as that program — name /usr/bin/sleep as its program, or "
                                   "start it from wrapper.sh without exec, for kill and restart to find it"),
            std::string::npos)
      << got["wrap toast"];
  auto states = json::parse(got["wrap record"]);
  ASSERT_TRUE(states.ok()) << got["wrap record"];
  const auto* wrap_record = states->get(std::to_string(wrap_pid));
  EXPECT_TRUE(wrap_record && json::write(*wrap_record).find(R"("status":"RUNNING")") != std::string::npos) << got["wrap record"];
  EXPECT_FALSE(testsupport::ended(wrap_pid));
  // Exit: the kill under way was shown, waited for and said; nothing of it runs on.
  EXPECT_EQ(got["busy"], "\"killing…\"");
  EXPECT_FALSE(got["busy shot"].empty());
  EXPECT_EQ(got["late worker before exit"], "running");
  EXPECT_EQ(late_left, 0);
  EXPECT_EQ(service.status_at_death(late_pid), "KILLED");
  EXPECT_EQ(testsupport::status_at_term(kiosk, "late", late_pid), "KILLED");
  const std::string lines = testsupport::read_file(log);
  EXPECT_NE(lines.find("the termination of pid " + std::to_string(late_pid) + " (" + (kiosk / "late.sh").native() +
                       ") under way at the exit ended: terminated after "),
            std::string::npos)
      << lines;
}

}  // namespace
