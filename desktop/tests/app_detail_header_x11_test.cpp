// The real window at its smallest size, in the program's own engine: the detail header of a
// process keeps its height, and restart and kill their place, whatever its words say as the
// service's states change and time passes. Measured once what is measured stopped moving, and
// pictured under <build>/artifacts.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using testsupport::AppEnv;
using testsupport::Page;

// Whatever the header's words say (the start time as it grows from one minute to four,
// restarting, running again, killed), the header keeps its height and restart and kill stand
// where they stood, so a press aimed at them lands. With the list at its usual width and at its
// widest (the narrowest pane).
TEST(AppDetailHeader, RestartAndKillStayWhateverTheWordsBesideThemSay) {
  AppEnv env({1400, 900, false});
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  const auto root = env.root();
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  testsupport::write_file(root / "config" / "config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render","exe_path":"/usr/bin/render","launch_mode":"always"}]})");
  // The states as the service writes them, the start `ago` seconds before now.
  auto states = [&](const char* status, long ago) {
    testsupport::write_file(root / "tmp" / "app_states.json", std::string(R"({"41":{"id":"a","status":")") + status +
                                                                  R"(","timestamp":)" + std::to_string(std::time(nullptr) - ago) + "}}");
  };
  struct Step {
    const char* status;
    long ago;
    const char* words;
  };
  const Step steps[] = {{"RUNNING", 60, "running started 1 minute ago"},
                        {"RUNNING", 240, "running started 4 minutes ago"},
                        {"RESTARTING", 240, "restarting"},
                        {"RUNNING", 5, "running started less than a minute ago"},
                        {"KILLED", 5, "killed"}};
  // The header's words, then its height and where restart and kill stand.
  const std::string look = R"(const h = document.querySelector('[data-testid="detail-header"]'); if (!h) return 'no header';
    const words = [...h.querySelectorAll('[data-testid="detail-status"], [data-testid="detail-started"]')]
      .map((e) => e.textContent.replace(/\s+/g, ' ').trim()).join(' ');
    const at = (name) => { const r = [...h.querySelectorAll('button')].find((b) => b.textContent.includes(name)).getBoundingClientRect();
      return `${Math.round(r.left)},${Math.round(r.top)}`; };
    return `${words} | ${Math.round(h.getBoundingClientRect().height)} px, restart ${at('restart')}, kill ${at('kill')}`;)";
  std::map<std::string, std::string> got;
  std::vector<std::string> moved;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      page.size_window(780, 540);
      got["size"] = page.until("return innerWidth + 'x' + innerHeight;", R"("780x540")");
      for (const int list : {288, 400}) {
        const std::string at = "list " + std::to_string(list);
        states(steps[0].status, steps[0].ago);
        page.call("set_sidebar_width", "{\"width\":" + std::to_string(list) + "}");
        page.script("window.before = true; setTimeout(() => location.reload(), 0); return 1;");
        page.until(R"(return !window.before && document.readyState === 'complete' && !!document.querySelector('[data-process-id="a"]');)", "true");
        got[at] = page.until("return document.querySelector('.sidebar-col')?.getBoundingClientRect().width;", std::to_string(list));
        page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
        std::string first;
        for (const Step& step : steps) {
          states(step.status, step.ago);
          const std::string want = std::string(step.words) + " |";
          page.until("const l = (() => {" + look + "})(); return l.startsWith('" + want + "');", "true");
          std::string seen = testsupport::still(page, look);
          if (seen.size() >= 2 && seen.front() == '"') seen = seen.substr(1, seen.size() - 2);
          if (seen.rfind(want, 0) != 0) {
            moved.push_back(at + ": the header said " + seen + " where it should say \"" + step.words + "\"");
            break;
          }
          const std::string place = seen.substr(want.size() + 1);
          if (first.empty()) first = place;
          if (place != first) moved.push_back(at + ": \"" + step.words + "\" " + place + ", not " + first);
        }
        got["shot " + at] = testsupport::capture_screen("app-detail-header-killed-" + at.substr(5) + "-780x540.png");
      }
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["size"], R"("780x540")");
  EXPECT_EQ(got["list 288"], "288");
  EXPECT_EQ(got["list 400"], "400");
  EXPECT_TRUE(moved.empty()) << testing::PrintToString(moved);
  EXPECT_FALSE(got["shot list 288"].empty());
  EXPECT_FALSE(got["shot list 400"].empty());
}

}  // namespace
