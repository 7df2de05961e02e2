// The main window's page of an application running in this test process, driven from a
// thread of the test: scripts run on the event loop and their answers come back as JSON text.
#pragma once

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "testing/child/descendants.h"

namespace testsupport {

struct Page {
  run::Desktop& d;
  // Set once the program has begun to exit, where watch_exit() was called: a script asked then
  // has no page left to answer it, and is answered at once with kEnded.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  static constexpr const char* kEnded = "the program has exited";

  // On the loop's thread (a setup hook): from here on this page, and its copies, know when the
  // program exits.
  void watch_exit() {
    auto leave = d.app->on_exit;
    d.app->on_exit = [leave, flag = ended](shell::App& app) {
      flag->store(true);
      if (leave) leave(app);
    };
  }
  bool running() const { return !ended->load(); }

  // The JSON text of the script's result.
  std::string script(const std::string& body) {
    if (!running()) return kEnded;
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    shell::post_to_main([this, body, promise] {
      d.app->window("main")->run_script(body, "{}", [promise](auto r) {
        promise->set_value(r ? *r : "script error: " + r.error());
      });
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (!running()) return kEnded;
      if (std::chrono::steady_clock::now() >= end) return "timeout";
    }
    return fut.get();
  }
  // Waits until the script answers `want`, as long as eventually() would; answers what it
  // last said.
  std::string until(const std::string& body, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string got;
    while ((got = script(body)) != want && running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return got;
  }
  // A native command without arguments, as {"ok": value} or {"error": text}.
  std::string call(const std::string& cmd) {
    return script("return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: '" + cmd +
                  "', args: {} }).then((ok) => ({ ok }), (error) => ({ error }));");
  }
  // A native command with arguments (a JSON object's text), as {"ok": value} or {"error": text}.
  std::string call(const std::string& cmd, const std::string& args) {
    return script("return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: '" + cmd + "', args: " + args +
                  " }).then((ok) => ({ ok }), (error) => ({ error }));");
  }
  // Types into a field as a person does: its value, then the input event the page listens to.
  std::string type(const std::string& selector, const std::string& text) {
    return script("const f = document.querySelector('" + selector + "'); f.value = '" + text +
                  "'; f.dispatchEvent(new Event('input', { bubbles: true })); return 1;");
  }
  // Kills the page's web process as the out-of-memory killer does and waits for the page that
  // comes back to answer `ready`; how many processes were killed, or what went wrong.
  std::string kill_web_process(const std::string& ready) {
    script("window.before = true; return 1;");
    auto killed = vellmar::testing::child::descendants(getpid(), "WebKitWebProcess");
    for (pid_t p : killed) kill(p, SIGKILL);
    const std::string back = until("return !window.before && (" + ready + ");", "true");
    return back == "true" ? std::to_string(killed.size()) : "not back: " + back;
  }
  // Asks for the main window's inner size (the window manager may take a moment).
  void size_window(int width, int height) {
    shell::run_on_main([this, width, height] {
      d.app->window("main")->set_inner_size({double(width), double(height)});
    }).get();
  }
  void click(const std::string& test_id) {
    script("document.querySelector('[data-testid=\"" + test_id + "\"]').click(); return 1;");
  }
};

// What the script answers once it answered the same three times in a row, 100 ms apart: a
// measure of what has stopped moving (a layout that settles over a few frames, a transition).
inline std::string still(Page& page, const std::string& body) {
  using namespace std::chrono_literals;
  std::string last = page.script(body);
  int same = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (same < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    const std::string now = page.script(body);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Opens process "a"'s schedule editor and names its first block "late shift": what the program
// keeps of that edit as a draft, once it holds those words (else its last answer).
inline std::string edit_schedule_kept(Page& page) {
  page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
  page.until(R"(return !!document.querySelector('[data-testid="edit-schedule"]');)", "true");
  page.click("edit-schedule");
  page.until(R"(return !!document.querySelector('[data-testid="schedule-editor"]');)", "true");
  page.type("[aria-label=\"block 1 name\"]", "late shift");
  return page.until(
      "return (await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'kept_drafts', args: {} })).schedule?.edits[0].blocks[0].name;",
      R"("late shift")");
}

// Runs the program in this process until it exits, then waits for the test's driver thread
// (started by a hook); the program's exit code.
inline int run_in_process(const run::Hooks& hooks, std::thread& driver) {
  std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
  char* argv[] = {exe.data(), nullptr};
  int code = run::run(1, argv, hooks);
  if (driver.joinable()) driver.join();
  return code;
}

}  // namespace testsupport
