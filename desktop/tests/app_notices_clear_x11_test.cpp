// The real window at its smallest size, in the program's own engine, with a long list: notices
// cover no control of the detail pane, the header or the footer, and their words show whole
// lines only; an unavailable menu entry's tip stands clear of its entry; and a failure of the
// window's "restart service" that comes as the window is closed to the notification area is
// there when it comes back, and in the program's log. Each is measured once what is measured
// stopped moving, and pictured under <build>/artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app_page.h"
#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;
using testsupport::still;

// The controls of the detail pane, the header and the footer whose centre a notice covers, and
// how many notices are in sight.
const char* kCovered = R"(
  const controls = 'button, input, select, textarea, a[href], [role="switch"], [tabindex="0"]';
  const found = [];
  for (const el of document.querySelectorAll(`:is(.detail-pane, [data-titlebar], .footer) :is(${controls})`)) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && !el.contains(hit) && hit.closest('.toasts, .toasts-waiting')) found.push(el.getAttribute('aria-label') || el.id || el.textContent.trim().slice(0, 30));
  }
  const inSight = [...document.querySelectorAll('[data-testid="toast"]')].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
  });
  return inSight.length + ' in sight, covering: ' + (found.join(', ') || 'none');)";

// Each notice description's lines against its clip: whole in sight or wholly out of it, and a
// mark in sight where some are out of it.
const char* kLines = R"(
  const seen = [];
  for (const el of document.querySelectorAll('[data-testid="toast"] [data-testid="toast-description"]')) {
    const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY);
    const box = scrolls(el) ? el : [...el.querySelectorAll('*')].find(scrolls) || el;
    const r = box.getBoundingClientRect();
    const clip = { top: r.top + box.clientTop, bottom: r.top + box.clientTop + box.clientHeight };
    for (let up = box.parentElement; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflowY === 'visible') continue;
      const u = up.getBoundingClientRect();
      clip.top = Math.max(clip.top, u.top + up.clientTop);
      clip.bottom = Math.min(clip.bottom, u.top + up.clientTop + up.clientHeight);
    }
    const range = document.createRange();
    let hidden = 0;
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        if (!line.height || !line.width) continue;
        if (line.top >= clip.top - 0.5 && line.bottom <= clip.bottom + 0.5) continue;
        if (line.top >= clip.bottom - 0.5 || line.bottom <= clip.top + 0.5) { hidden += 1; continue; }
        seen.push(`a line ${Math.round(line.top - clip.top)}..${Math.round(line.bottom - clip.top)} cut by a clip of ${Math.round(clip.bottom - clip.top)}`);
      }
    }
    const mark = el.querySelector('[data-testid="more-mark"]');
    if (hidden && !(mark && mark.getBoundingClientRect().height > 0)) seen.push(`${hidden} lines out of sight and no mark`);
  }
  return seen.join('; ') || 'whole';)";

// The unavailable entry's tip against the entry.
const char* kTip = R"(
  const entry = document.querySelector('[data-testid="menu-leave-site"]');
  const tip = document.querySelector('[role="tooltip"]');
  if (!entry || !tip) return 'no tip';
  const a = entry.getBoundingClientRect();
  const b = tip.getBoundingClientRect();
  if (b.left < a.right && b.right > a.left && b.top < a.bottom && b.bottom > a.top) return 'over its entry';
  if (b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight) return 'outside the window';
  return 'clear';)";

TEST(AppNoticesClear, NoticesAndTipsStandClearAndAFailureWaitsForTheHiddenWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's files are the superuser's";
  AppEnv env({.width = 1400, .height = 900});
  // The service manager's fake says the service runs: its restart is offered.
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  const auto root = env.root();
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  std::filesystem::create_directories(root / "ipc");
  std::string processes;
  for (int i = 0; i < 14; ++i) {
    const std::string n = std::to_string(i + 1);
    processes += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"projection wall )" + n +
                 R"(","exe_path":"/opt/show/bin/projection-wall-)" + n + R"(","launch_mode":"always"})";
  }
  testsupport::write_file(root / "config/config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[)" + processes + "]}");
  testsupport::write_file(root / "tmp/app_states.json",
                          R"({"41":{"id":"p0","status":"RUNNING","timestamp":)" + std::to_string(std::time(nullptr) - 600) + "}}");
  // The service's request folder is not a folder: restart and leave are not offered, each with
  // its reason; and without its nonce a restart asks nothing of the service.
  testsupport::write_file(root / "ipc/requests", "not a folder");

  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      page.size_window(780, 540);
      got["size"] = page.until("return innerWidth + 'x' + innerHeight;", R"("780x540")");
      page.until(R"(return !!document.querySelector('[data-process-id="p0"]');)", "true");
      page.script(R"(document.querySelector('[data-process-id="p0"]').click(); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="detail-header"]');)", "true");

      // Three notices, the first a failure of many lines.
      std::string long_words;
      for (int i = 0; i < 160; ++i) long_words += "step" + std::to_string(i) + " ";
      page.script("window.__vellmarEvent('vellmar://tray-failure', { title: 'could not restart the service', description: '/var/lib/vellmar/ipc/requests: " +
                  long_words + "' }); return 1;");
      for (const char* name : {"one", "two"})
        page.script(std::string("window.__vellmarEvent('vellmar://tray-failure', { title: '") + name +
                    " was added', description: 'its launch mode is off — nothing will start it until you change that' }); return 1;");
      got["covered"] = still(page, kCovered);
      got["lines"] = still(page, kLines);
      got["shot notices"] = testsupport::capture_screen("app-notices-clear-long-list-780x540.png");
      page.script(R"(for (const b of document.querySelectorAll('[data-testid="toast-close"]')) b.click(); return 1;)");
      page.until(R"(return !document.querySelector('[data-testid="toast"], [data-testid="toasts-waiting"]');)", "true");

      // The unavailable leave's tip, brought by the keyboard's focus.
      page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
      page.until(R"(const m = document.querySelector('[data-testid="menu-leave-site"]'); return !!m && m.getAttribute('aria-disabled') === 'true';)", "true");
      page.script(R"(document.querySelector('[data-testid="menu-leave-site"]').focus(); return 1;)");
      page.until(R"(return !!document.querySelector('[role="tooltip"]');)", "true");
      got["tip"] = still(page, kTip);
      got["shot tip"] = testsupport::capture_screen("app-menu-tip-leave-780x540.png");
      page.script(R"(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
                     document.querySelector('[role="menu"]')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;)");
      page.until(R"(return !document.querySelector('[role="menu"]');)", "true");

      // The folder mended but the nonce missing: "restart service" fails at once, as the window
      // is closed to the notification area.
      std::filesystem::remove(root / "ipc/requests");
      std::filesystem::create_directories(root / "ipc/requests");
      page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
      got["restart offered"] = page.until(R"(const m = document.querySelector('[data-testid="menu-restart-service"]'); return !!m && m.getAttribute('aria-disabled') !== 'true';)", "true");
      page.script(R"(document.querySelector('[data-testid="menu-restart-service"]').click();
                     document.querySelector('.window-close').click(); return 1;)");
      got["hidden"] = page.until("return document.visibilityState;", R"("hidden")");
      // Longer than the failure's reading time (its words, some 220 characters, a thousand a
      // minute), the window hidden.
      std::this_thread::sleep_for(20s);
      got["shown again"] = env.tray_click("open vellmar") ? "yes" : "no";
      got["visible"] = page.until("return document.visibilityState;", R"("visible")");
      got["failure"] = page.until(R"(return [...document.querySelectorAll('[data-testid="toast"] [data-testid="toast-title"]')].some((t) => t.textContent === 'could not restart the service');)",
                                  "true");
      got["shot failure"] = testsupport::capture_screen("app-restart-failure-after-hidden-780x540.png");
      dp->app->exit(0);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["size"], R"("780x540")");
  EXPECT_NE(got["covered"].find("covering: none"), std::string::npos) << got["covered"];
  EXPECT_EQ(got["covered"].find("\"0 in sight"), std::string::npos) << got["covered"];
  EXPECT_EQ(got["lines"], R"("whole")");
  EXPECT_EQ(got["tip"], R"("clear")");
  EXPECT_EQ(got["restart offered"], "true");
  EXPECT_EQ(got["hidden"], R"("hidden")");
  EXPECT_EQ(got["shown again"], "yes");
  EXPECT_EQ(got["visible"], R"("visible")");
  EXPECT_EQ(got["failure"], "true") << "the failure's time ran out while the window was hidden";
  const std::string log = testsupport::slurp(env.log());
  EXPECT_NE(log.find("could not restart the service: "), std::string::npos) << log;
  for (const char* shot : {"shot notices", "shot tip", "shot failure"}) EXPECT_FALSE(got[shot].empty()) << shot;
}

}  // namespace
