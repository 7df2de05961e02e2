// What the operator asked of a process in the real window stands, beside a stand-in service
// that takes the program's lock every 50 ms and acts on the records: the list follows a status
// the service writes while it keeps taking the lock; a kill pressed on a "restarting" row whose
// launcher is gone stays a kill, and the service starts nothing when it gets to it; "always on"
// pressed just after the service replaced a killed entry's record writes nothing onto the old
// pid; and SIGTERM to the program during a kill and a restart finishes both first, says how
// they ended, and leaves no worker of theirs running.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <thread>

#include "app_stand_in_service.h"
// Last: the X headers' macros would break the ones above.
#include "app_kiosk.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::AppEnv;
using testsupport::kToasts;
using testsupport::Page;
using testsupport::running;
using testsupport::StandInService;
using testsupport::wait_for;
namespace json = common::json;

// The status a record of the states document gives the pid, or "no record".
std::string status_in(const std::filesystem::path& states, pid_t pid) {
  auto doc = json::parse(testsupport::read_file(states));
  const auto* record = doc.ok() ? doc->get(std::to_string(pid)) : nullptr;
  const auto* status = record ? record->get("status") : nullptr;
  return status && status->is_string() ? status->as_string() : "no record";
}

TEST(AppKillStands, WhatWasAskedStandsThroughAPendingStartABusyServiceAndTheProgramsEnd) {
  AppEnv env({.width = 1280, .height = 800, .window_manager = true}, false);
  const auto root = env.root();
  const auto kiosk = testsupport::kiosk_with_service(env);
  const auto states = root / "tmp" / "app_states.json";
  // Launchers that end at TERM, and two that run (not exec) a worker that ignores it: their
  // terminations wait out the grace, then kill the group.
  testsupport::write_script(kiosk / "loop.sh", "while :; do sleep 0.1; done");
  testsupport::write_script(kiosk / "stubborn.sh", "trap '' TERM\nwhile :; do sleep 0.1; done");
  for (const char* name : {"steady", "paused", "again"})
    testsupport::write_script(kiosk / (name + ".sh"s), "'" + (kiosk / "loop.sh").native() + "' &\nwait");
  for (const char* name : {"stop", "cut"})
    testsupport::write_launcher(kiosk, name, "'" + (kiosk / "stubborn.sh").native() + "' " + name, states);
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  std::map<std::string, std::string> programs;
  std::string entries;
  for (const char* name : {"steady", "paused", "again", "stop", "cut"}) {
    programs[name] = (kiosk / (name + ".sh"s)).native();
    const std::string mode = name == "again"s ? R"("launch_mode":"off","autolaunch":false)" : R"("launch_mode":"always","autolaunch":true)";
    entries += (entries.empty() ? "" : ",") + R"({"id":")"s + name + R"(","name":")" + name + R"(","exe_path":")" + programs[name] +
               R"(",)" + mode + "}";
  }
  testsupport::write_file(root / "config" / "config.json", R"({"processes":[)" + entries + "]}");
  StandInService service(states, programs);
  const std::string stop_worker = (kiosk / "stubborn.sh").native() + "\0stop"s;
  const std::string cut_worker = (kiosk / "stubborn.sh").native() + "\0cut"s;
  ASSERT_TRUE(testsupport::eventually([&] { return running(stop_worker) == 1 && running(cut_worker) == 1; }));
  const pid_t paused_pid = service.pid_of("paused");
  const pid_t again_pid = service.pid_of("again");
  const pid_t stop_pid = service.pid_of("stop");
  const pid_t cut_pid = service.pid_of("cut");

  std::map<std::string, std::string> got;
  std::filesystem::path log;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    log = d.app->log_dir() / "vellmar-desktop.log";
    Page watched{d};
    watched.watch_exit();
    driver = std::thread([&, page = watched]() mutable {
      page.until(R"(return !!document.querySelector('[data-process-id="cut"]');)", "true");
      const auto row_status = [&](const std::string& id) {
        return page.script(R"(return document.querySelector('[data-testid="process-row"][data-process-id=")" + id +
                           R"("]')?.dataset.status ?? null;)");
      };
      // Waits until the service has looked at the records `n` times more.
      auto passes = [&](int n) {
        const int from = service.passes.load();
        testsupport::eventually([&] { return service.passes.load() >= from + n; });
      };
      page.until(R"(return document.querySelector('[data-process-id="steady"]')?.dataset.status;)", R"("RUNNING")");

      // A status the service writes is shown while it goes on taking the lock: before it has
      // read the records 200 times more (some 10 s at its pace, however busy the machine).
      // Its other readers take the lock meanwhile too, as a busy service's do, so that no pause
      // of the folder's events reaches the watcher's settle time.
      std::atomic<bool> shown{false};
      std::thread readers([&] {
        while (!shown) {
          (void)json_io::acquire_lock();
          std::this_thread::sleep_for(10ms);
        }
      });
      service.mark("steady", "STALLED");
      const int marked_at = service.passes.load();
      testsupport::eventually([&] { return row_status("steady") == R"("STALLED")" || service.passes.load() > marked_at + 200; },
                              5min);
      shown = true;
      readers.join();
      got["stalled shown"] = row_status("steady");
      got["reads meanwhile"] = std::to_string(service.passes.load() - marked_at);

      // A restart whose start the service has not got to yet: the launcher is gone, the row
      // says "restarting". Kill pressed there is a stop, and stays one.
      service.hold_restarts(true);
      got["paused restart"] = testsupport::press(page, "paused", "restart", "running");
      got["paused restart toast"] = wait_for(page, kToasts + ".find((t) => t.includes('paused was stopped') || t.includes('could not restart paused'))");
      got["paused kill"] = testsupport::press(page, "paused", "kill", "restarting");
      got["paused kill toast"] =
          wait_for(page, kToasts + ".find((t) => t.includes('paused is stopped') || t.includes('paused was killed') || t.includes('paused was found') || t.includes('could not kill paused'))");
      got["paused shot"] = testsupport::capture_screen("app-kill-ended-stands.png");
      service.hold_restarts(false);
      passes(10);
      got["paused record"] = status_in(states, paused_pid);

      // "always on" just after the service replaced a killed entry's record with a new
      // instance's, before the window has read it: nothing is written onto the old pid.
      got["again kill"] = testsupport::press(page, "again", "kill", "running");
      got["again kill toast"] = wait_for(page, kToasts + ".find((t) => t.includes('again was killed') || t.includes('could not kill again'))");
      page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", R"("killed")");
      service.replace("again");
      got["again shown at the press"] = page.script(R"(
        const shown = document.querySelector('[data-testid="detail-status"]')?.textContent;
        document.querySelector('[data-testid="launch-mode-always"]').click();
        return shown;)");
      testsupport::eventually([&] { return testsupport::read_file(root / "config" / "config.json").find(R"("launch_mode": "always")") != std::string::npos; });
      page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", R"("running")");
      passes(10);

      // SIGTERM while a kill and a restart wait out their grace: the launchers are gone,
      // their workers not yet.
      got["stop kill"] = testsupport::press(page, "stop", "kill", "running");
      got["cut restart"] = testsupport::press(page, "cut", "restart", "running");
      const auto pressed = std::chrono::steady_clock::now();
      testsupport::eventually([&] {
        got["before the signal"] = std::to_string(running(stop_worker)) + " " + std::to_string(running(cut_worker));
        return testsupport::ended(stop_pid) && testsupport::ended(cut_pid) && got["before the signal"] == "1 2";
      });
      got["signalled after"] =
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count()) + " ms";
      ::kill(::getpid(), SIGTERM);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  // Looked at once the program has gone, before anything else could end them.
  const std::string after = std::to_string(running(stop_worker)) + " " + std::to_string(running(cut_worker));
  EXPECT_EQ(code, 0);

  EXPECT_EQ(got["stalled shown"], R"("STALLED")") << "after " << got["reads meanwhile"] << " reads of the service";

  EXPECT_EQ(got["paused restart"], "\"confirmed\"");
  EXPECT_NE(got["paused restart toast"].find("success: paused was stopped"), std::string::npos) << got["paused restart toast"];
  EXPECT_EQ(got["paused kill"], "\"confirmed\"");
  EXPECT_NE(got["paused kill toast"].find("success: paused is stopped"), std::string::npos) << got["paused kill toast"];
  EXPECT_FALSE(got["paused shot"].empty());
  EXPECT_EQ(got["paused record"], "KILLED");
  EXPECT_EQ(service.starts_of("paused"), 0);
  EXPECT_EQ(running((kiosk / "paused.sh").native()), 0);

  EXPECT_NE(got["again kill toast"].find("success: again was killed"), std::string::npos) << got["again kill toast"];
  // The window had not read the new record when "always on" was pressed.
  EXPECT_EQ(got["again shown at the press"], R"("killed")");
  EXPECT_EQ(status_in(states, again_pid), "no record");
  EXPECT_EQ(service.recreated.load(), 0);
  EXPECT_EQ(service.starts_of("again"), 1);
  EXPECT_EQ(running((kiosk / "again.sh").native()), 1);

  // The signal: both finished before the program went, each end said; no worker of the old
  // instances left, one instance of the restarted entry, none of the killed one.
  EXPECT_EQ(got["stop kill"], "\"confirmed\"");
  EXPECT_EQ(got["cut restart"], "\"confirmed\"");
  EXPECT_EQ(got["before the signal"], "1 2") << "the restart's confirmation " << got["signalled after"] << " before";
  EXPECT_EQ(after, "0 1");
  EXPECT_EQ(service.starts_of("stop"), 0);
  EXPECT_EQ(service.starts_of("cut"), 1);
  EXPECT_EQ(status_in(states, stop_pid), "KILLED");
  EXPECT_EQ(status_in(states, cut_pid), "no record");
  const std::string lines = testsupport::read_file(log);
  EXPECT_NE(lines.find("SIGTERM asked vellmar to end"), std::string::npos) << lines;
  for (const auto& [pid, name] : {std::pair{stop_pid, "stop"}, std::pair{cut_pid, "cut"}})
    EXPECT_NE(lines.find("the termination of pid " + std::to_string(pid) + " (" + (kiosk / (name + ".sh"s)).native() +
                         ") under way at the exit ended: terminated after "),
              std::string::npos)
        << lines;
  EXPECT_EQ(service.relaunched.load(), 0);
}

}  // namespace
