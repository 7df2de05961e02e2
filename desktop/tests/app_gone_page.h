// The real window whose page keeps dying, for the tests that kill its web process until the
// window gives up on it: what its top-level windows show, their buttons, and the program's
// configuration with one scheduled process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>

#include "shell/main_thread.h"
#include "shell/tests/widgets.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace testsupport::gone_page {

inline const std::string kGone = "This page keeps stopping";
inline const std::string kList = R"(!!document.querySelector('[data-process-id="a"]'))";

// What the top-level window of this title shows, a line each; empty when there is none.
inline std::string shown(const std::string& title) {
  try {
    return shell::run_on_main([title] { return shell_test::shown_text(shell_test::toplevel_titled(title)); }).get();
  } catch (const std::exception&) {
    return "(the program had ended)";
  }
}
inline std::string press(const std::string& title, const std::string& button) {
  try {
    return shell::run_on_main([title, button] {
             return shell_test::press_button(shell_test::toplevel_titled(title), button);
           }).get()
               ? "pressed"
               : "not found";
  } catch (const std::exception&) {
    return "(the program had ended)";
  }
}

// Kills the page's web process until the window gives up on it: three deaths it comes back
// from, and the fourth. "given up", or what went wrong.
inline std::string kill_four_times(Page& page, const std::string& ready) {
  for (int i = 0; i < 3; ++i)
    if (std::string killed = page.kill_web_process(ready); killed != "1") return "death " + std::to_string(i + 1) + ": " + killed;
  for (pid_t p : vellmar::testing::child::descendants(getpid(), "WebKitWebProcess")) kill(p, SIGKILL);
  return eventually([] { return shown("vellmar").find(kGone) != std::string::npos; }) ? "given up"
                                                                                       : "never given up: " + shown("vellmar");
}

inline void write_config(AppEnv& env) {
  std::filesystem::create_directories(env.root() / "config");
  write_file(env.root() / "config" / "config.json",
             R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render",)"
             R"("exe_path":"/usr/bin/render","cwd":"/srv","launch_mode":"scheduled","schedules":[{"name":"days",)"
             R"("days":["mon"],"ranges":[{"start":"09:00","stop":"17:00"}]}]}]})");
}

}  // namespace testsupport::gone_page
