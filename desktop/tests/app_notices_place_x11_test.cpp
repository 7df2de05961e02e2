// The real window at its smallest size, in the program's own engine: a failure that comes while
// the schedule editor is open is in sight whatever notices of lesser kinds came before it; a
// refusal that comes and goes under the pointer resting on the leave dialog's button leaves no
// blank band; and the detail header of a running process in a narrow pane keeps its words whole
// and apart. Each is measured once what is measured stopped moving, and pictured under
// <build>/artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app_page.h"
#include "run/run.h"
#include "support.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::Page;
using testsupport::still;

// Moves the pointer to the middle of the element, in the window's coordinates.
bool point_at(Page& page, Display* d, Window w, const std::string& selector) {
  int x = 0, y = 0;
  const std::string got = page.script("const r = document.querySelector('" + selector +
                                      "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2].map(Math.round).join(' ');");
  if (std::sscanf(got.c_str(), "\"%d %d\"", &x, &y) != 2) return false;
  const auto g = testsupport::x11::geometry(d, w);
  XTestFakeMotionEvent(d, -1, g.x + x, g.y + y, CurrentTime);
  XFlush(d);
  return true;
}

const char* kHeaderLook = R"(
  const header = document.querySelector('[data-testid="detail-header"]');
  if (!header || !document.querySelector('[data-testid="detail-started"]')) return 'no header';
  const cs = getComputedStyle(header);
  const h = header.getBoundingClientRect();
  const room = { left: h.left + parseFloat(cs.paddingLeft), right: h.right - parseFloat(cs.paddingRight) };
  const parts = [['status', document.querySelector('[data-testid="detail-status"]')], ['started', document.querySelector('[data-testid="detail-started"]')],
    ...[...header.querySelectorAll('.detail-status-row button')].map((b) => [b.textContent, b])];
  const seen = [];
  const boxes = parts.map(([name, el]) => {
    const r = el.getBoundingClientRect();
    const words = document.createRange();
    words.selectNodeContents(el);
    const w = words.getBoundingClientRect();
    if (r.left < room.left - 0.5 || r.right > room.right + 0.5) seen.push(`${name} outside the header`);
    if (w.left < r.left - 0.5 || w.right > r.right + 0.5) seen.push(`${name} cut`);
    return [name, r];
  });
  for (let i = 0; i < boxes.length; i += 1) for (let k = i + 1; k < boxes.length; k += 1) {
    const [a, ra] = boxes[i];
    const [b, rb] = boxes[k];
    if (ra.top < rb.bottom && rb.top < ra.bottom && Math.max(rb.left - ra.right, ra.left - rb.right) < 6) seen.push(`${a} against ${b}`);
  }
  return seen.join('; ') || 'whole';)";

TEST(AppNoticesPlace, AFailureIsSeenNoBandStaysAndTheDetailHeaderFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's files are the superuser's";
  AppEnv env({.width = 1400, .height = 900});
  const auto root = env.root();
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  std::filesystem::create_directories(root / "ipc/requests");
  testsupport::write_file(root / "ipc/request_nonce", "n1");
  testsupport::write_file(root / "config/config.json",
                          R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[{"id":"a","name":"render","exe_path":"/usr/bin/render","launch_mode":"scheduled","schedules":[]}]})");
  testsupport::write_file(root / "tmp/app_states.json",
                          R"({"41":{"id":"a","status":"RUNNING","timestamp":)" + std::to_string(std::time(nullptr) - 600) + "}}");
  const auto scripts = env.dir() / "scripts";
  std::filesystem::create_directories(scripts);
  for (const char* name : {"one", "two", "three"}) testsupport::write_file(scripts / (std::string(name) + ".py"), "print(1)\n");

  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      Display* xd = XOpenDisplay(nullptr);
      testsupport::x11::ignore_x_errors();
      Window w = 0;
      eventually([&] { return (w = testsupport::x11::find_window(xd, "vellmar")) != 0; });
      page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      page.size_window(780, 540);
      got["size"] = page.until("return innerWidth + 'x' + innerHeight;", R"("780x540")");

      // The detail header of a running process, the list 380 px wide.
      page.call("set_sidebar_width", R"({"width":380})");
      page.script("location.reload(); return 1;");
      page.until(R"(return document.readyState === 'complete' && !!document.querySelector('[data-process-id="a"]');)", "true");
      got["list"] = page.until(R"(return document.querySelector('.sidebar-col')?.getBoundingClientRect().width;)", "380");
      page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
      got["header"] = still(page, kHeaderLook);
      got["shot header"] = testsupport::capture_screen("app-detail-header-list-380-780x540.png");

      // Three processes added from files: three notices of things done.
      std::string paths;
      for (const char* name : {"one", "two", "three"}) paths += std::string(paths.empty() ? "" : ",") + "'" + (scripts / name).native() + ".py'";
      page.script("window.__vellmarEvent('shell:drag-drop', { type: 'drop', paths: [" + paths + "], position: { x: 1, y: 1 } }); return 1;");
      for (const char* name : {"one", "two", "three"}) {
        got[std::string("card ") + name] = page.until("return document.querySelector('#drop-name')?.value;", std::string("\"") + name + "\"");
        page.type("#drop-program", "/usr/bin/python3");
        page.script(R"([...document.querySelectorAll('[data-testid="drop-confirm"] button')].find((b) => b.textContent === 'add process').click(); return 1;)");
        got[std::string("added ") + name] = page.until(std::string("return [...document.querySelectorAll('[data-testid=\"toast-title\"]')].some((t) => t.textContent === '") +
                                                           name + " was added');",
                                                       "true");
      }
      page.until(R"(return !document.querySelector('[data-testid="drop-confirm"]');)", "true");
      // The schedule editor, then a failure.
      page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="edit-schedule"]');)", "true");
      page.click("edit-schedule");
      page.until(R"(return !!document.querySelector('[data-testid="schedule-editor"]');)", "true");
      page.script("window.__vellmarEvent('vellmar://tray-failure', { title: 'could not send the report', description: 'the issue tracker is down' }); return 1;");
      got["failure"] = page.until(R"(const t = document.querySelector('[data-testid="toast"][data-kind="error"]'); if (!t) return 'waiting';
        const r = t.querySelector('[data-testid="toast-title"]').getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
        return t.contains(hit) ? 'in sight' : 'covered';)",
                                  R"("in sight")");
      got["waiting"] = still(page, R"(return document.querySelector('[data-testid="toasts-waiting"]')?.innerText ?? 'none';)");
      got["shot failure"] = testsupport::capture_screen("app-failure-over-schedule-editor-780x540.png");
      page.script(R"([...document.querySelectorAll('[data-testid="schedule-editor"] button')].find((b) => b.textContent === 'cancel').click(); return 1;)");
      page.until(R"(return !document.querySelector('[data-testid="schedule-editor"]');)", "true");

      // The leave dialog, the pointer resting on its button.
      page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
      got["leave"] = page.until(R"(const m = document.querySelector('[data-testid="menu-leave-site"]'); if (m) m.click();
                                  return !!document.querySelector('[data-testid="leave-site-dialog"]');)",
                                "true");
      const std::string leave_button = R"([data-testid="leave-site-dialog"] .dialog-footer button:last-child)";
      still(page, "const r = document.querySelector('" + leave_button + "').getBoundingClientRect(); return [r.x, r.y];");
      got["pointed"] = point_at(page, xd, w, leave_button) ? "yes" : "no";
      const std::string top_of = "return Math.round(document.querySelector('" + leave_button + "').getBoundingClientRect().top);";
      const std::string before = still(page, top_of);
      // The service's request folder cannot be written: the leave is refused, then offered again.
      std::filesystem::rename(root / "ipc/requests", root / "ipc/requests.away");
      testsupport::write_file(root / "ipc/requests", "not a folder");
      got["refused"] = page.until(R"(return !!document.querySelector('[data-testid="leave-refused"]');)", "true");
      const std::string moved = still(page, top_of);
      got["moved down"] = std::stoi(moved) > std::stoi(before) ? "yes" : moved + " from " + before;
      got["shot refused"] = testsupport::capture_screen("app-leave-refused-under-pointer-780x540.png");
      std::filesystem::remove(root / "ipc/requests");
      std::filesystem::rename(root / "ipc/requests.away", root / "ipc/requests");
      got["refusal gone"] = page.until(R"(return !document.querySelector('[data-testid="leave-refused"]');)", "true");
      got["band"] = still(page, R"(const d = document.querySelector('[data-testid="leave-site-dialog"]');
        const f = d.querySelector(':scope > .dialog-footer');
        return Math.round(d.getBoundingClientRect().bottom - d.clientTop - f.getBoundingClientRect().bottom);)");
      got["shot band"] = testsupport::capture_screen("app-leave-refusal-gone-under-pointer-780x540.png");
      XCloseDisplay(xd);
      dp->app->exit(0);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["size"], R"("780x540")");
  EXPECT_EQ(got["list"], "380");
  EXPECT_EQ(got["header"], R"("whole")");
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_EQ(got[std::string("card ") + name], std::string("\"") + name + "\"");
    EXPECT_EQ(got[std::string("added ") + name], "true") << name;
  }
  EXPECT_EQ(got["failure"], R"("in sight")");
  EXPECT_EQ(got["waiting"], R"("3 notices waiting")");
  EXPECT_EQ(got["leave"], "true");
  EXPECT_EQ(got["pointed"], "yes");
  EXPECT_EQ(got["refused"], "true");
  EXPECT_EQ(got["moved down"], "yes");
  EXPECT_EQ(got["refusal gone"], "true");
  EXPECT_EQ(got["band"], "0") << "a blank band under the leave dialog's buttons";
  for (const char* shot : {"shot header", "shot failure", "shot refused", "shot band"}) EXPECT_FALSE(got[shot].empty()) << shot;
}

}  // namespace
