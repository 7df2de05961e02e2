// A stand-in management service for the real window, answering the superuser's files as the
// real one does: it runs and writes its status (the footer offers "join site"), a pairing shows
// its phrase and waits for `approve`, and a restart of the machine is answered by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/json.h"
#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace testsupport {

inline const std::string kJoin = R"(document.querySelector('[data-testid="join-phrase"]')?.textContent === 'amber river')";
inline const std::string kCountdown = R"(!!document.querySelector('[data-testid="restart-countdown"]'))";
inline const std::string kRestarting =
    R"([...document.querySelectorAll('[data-testid="restart-countdown"] button')].some((b) => b.textContent === 'restarting…' && b.disabled))";

// Waits until the flag is set, or a minute and a half.
inline void hold(std::atomic<bool>& until) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!until && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct JoinService {
  using Reboot = std::function<void(const std::filesystem::path& answer)>;

  std::atomic<bool> approve{false};
  // Answer a dismissal of the restart and a leave, where set before they are asked; else they
  // are done at once.
  Reboot dismiss, leave;
  FakeService fake;

  JoinService(AppEnv& env, Reboot reboot)
      : fake(prepare(env), [this, reboot](const std::filesystem::path& answer, const common::json::Value& body) {
          const std::string verb = body.get("verb")->as_string();
          if (verb == "pair") {
            append(answer, R"({"event":"phrase","value":{"pairPhrase":"amber river"}})" "\n");
            hold(approve);
            append(answer, R"({"event":"authorized","value":{"siteId":"s1","serviceRestarted":false}})" "\n");
          } else if (verb == "reboot") {
            reboot(answer);
          } else if (verb == "dismiss_reboot" && dismiss) {
            dismiss(answer);
          } else if (verb == "leave" && leave) {
            leave(answer);
          } else {
            append(answer, R"({"event":"done"})" "\n");
          }
        }) {}

  // A leave is answered "telling the site", then, once `release` is set, refused for open jobs.
  void refuse_leave_once(std::atomic<bool>& release) {
    leave = [&release](const std::filesystem::path& answer) {
      append(answer, R"({"event":"status","value":"telling the site"})" "\n");
      hold(release);
      append(answer, R"({"event":"error","value":"the site refused: this machine has open jobs"})" "\n");
    };
  }

  // How many times the page asked the service for `verb`.
  std::string asked(const std::string& verb) {
    int n = 0;
    for (const auto& b : fake.bodies())
      if (b.get("verb") && b.get("verb")->as_string() == verb) ++n;
    return std::to_string(n);
  }

 private:
  // No processes; the service runs and writes its status. The folder the service answers.
  static std::filesystem::path prepare(AppEnv& env) {
    const auto root = env.root();
    std::filesystem::create_directories(root / "config");
    write_file(root / "config" / "config.json", R"({"processes":[]})");
    std::filesystem::create_directories(root / "tmp");
    write_file(root / "tmp" / "service_status.json", R"({"firebase":{"connected":false},"service":{"version":"4.1.24"}})");
    write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
    sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
    std::filesystem::create_directories(root / "ipc/requests");
    write_file(root / "ipc/request_nonce", "n1");
    return root / "ipc/requests";
  }
};

// Whether got[key] is `want`; where it is not, it ends the run (see drive_page).
using StopUnless = std::function<bool(const std::string& key, const std::string& want)>;

// Opens the join dialog from the footer's "join site" and waits for its phrase; false where the
// footer or the phrase did not come (the run then ends there).
inline bool join_phrase_shown(Page& page, std::map<std::string, std::string>& got, const StopUnless& stop_unless) {
  got["footer"] = page.until(R"(return !!document.querySelector('[data-testid="footer-join"]');)", "true");
  if (stop_unless("footer", "true")) return false;
  page.click("footer-join");
  got["phrase"] = page.until("return " + kJoin + ";", "true");
  return !stop_unless("phrase", "true");
}

// Runs the program in this process with `steps` driving its page from a thread of their own
// once the window is set up, what they read kept in `got`; the program's exit code. A step that
// did not come about ends the run there, after `release` lets go of every answer the service
// holds back, as none of them may wait on: what follows would only wait.
inline int drive_page(std::map<std::string, std::string>& got, const std::function<void()>& release,
                      const std::function<void(Page&, run::Desktop*, const StopUnless&)>& steps) {
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto stop_unless = [&](const std::string& key, const std::string& want) {
        if (got[key] == want) return false;
        release();
        dp->app->exit(0);
        return true;
      };
      steps(page, dp, stop_unless);
    });
  };
  return run_in_process(hooks, driver);
}

}  // namespace testsupport
