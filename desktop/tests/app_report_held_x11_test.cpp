// The real window: a report that could not be sent after its dialog was left is kept with its
// file in the data folder, comes back after "reload window", and a new start of the program
// keeps its file however old while the leftovers beside it go. A drag of the process list's
// divider, and one begun on a dialog's backdrop, select no text in the web engine the
// program runs. Pictures of the window go to <build>/artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app_page.h"
#include "common/json.h"
#include "run/run.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::Page;
using testsupport::slurp;
namespace json = common::json;

// A 1 x 1 PNG, as the page's paste hands it over.
const char* kPngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The management service as far as these runs need it: a report is answered with its status,
// then, once the test says so, with a failure; a pairing fails at once. Answers are the
// superuser's files, as the service's are.
class Service {
 public:
  explicit Service(std::filesystem::path requests) : dir_(std::move(requests)), thread_([this] { run(); }) {}
  ~Service() {
    stop_ = true;
    thread_.join();
  }
  void fail_report() { fail_ = true; }

 private:
  void run() {
    std::map<std::string, bool> seen;
    while (!stop_) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        const auto name = e.path().filename().native();
        if (!name.ends_with(".json") || seen.count(name)) continue;
        auto body = json::parse(slurp(e.path()));
        if (!body || !body->get("verb")) continue;
        seen[name] = true;
        const auto answer = dir_ / (name.substr(0, name.size() - 5) + ".result");
        if (body->get("verb")->as_string() == "report_issue") {
          testsupport::append(answer, "{\"event\":\"status\",\"value\":\"uploading\"}\n");
          report_ = answer;
        } else {
          testsupport::append(answer, "{\"event\":\"error\",\"value\":\"no pairing here\"}\n");
        }
      }
      if (fail_ && !report_.empty()) {
        testsupport::append(report_, "{\"event\":\"error\",\"value\":\"the issue tracker is down\"}\n");
        report_.clear();
        fail_ = false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::filesystem::path dir_, report_;
  std::atomic<bool> stop_{false}, fail_{false};
  std::thread thread_;
};

// A drag with the primary button from one point of the window to another, in steps.
void drag(Display* d, Window w, int x0, int y0, int x1, int y1) {
  const auto g = testsupport::x11::geometry(d, w);
  XTestFakeMotionEvent(d, -1, g.x + x0, g.y + y0, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  for (int i = 1; i <= 20; ++i) {
    XTestFakeMotionEvent(d, -1, g.x + x0 + (x1 - x0) * i / 20, g.y + y0 + (y1 - y0) * i / 20, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(15ms);
  }
}
void release(Display* d) {
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

// "x y width height" of the element, in the window's coordinates.
bool box_of(Page& page, const std::string& selector, int& x, int& y, int& w, int& h) {
  const std::string got = page.script("const r = document.querySelector('" + selector +
                                      "').getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(' ');");
  return std::sscanf(got.c_str(), "\"%d %d %d %d\"", &x, &y, &w, &h) == 4;
}

TEST(ReportHeld, AHeldReportComesBackAfterAReloadAndKeepsItsFileAcrossANewStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's answers are the superuser's files";
  AppEnv env({.width = 1280, .height = 800});
  const auto root = env.root();
  std::filesystem::create_directories(root / "ipc/requests");
  std::filesystem::create_directories(root / "tmp");
  std::filesystem::create_directories(root / "config");
  testsupport::write_file(root / "ipc/request_nonce", "n1");
  testsupport::write_file(root / "config/config.json",
                          R"({"processes":[{"id":"a","name":"render","exe_path":"/usr/bin/render","cwd":"/srv"}]})");
  const auto document = root / ("tmp/held_issue_reports." + std::to_string(::geteuid()) + ".json");
  const auto staging = root / "ipc/issue-attachments";
  Service service(root / "ipc/requests");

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
      page.until(R"(return !!document.querySelector('[data-process-id="a"]');)", "true");
      page.script(R"(document.querySelector('[data-process-id="a"]').click(); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="detail-header"]');)", "true");
      const std::string selection = "return window.getSelection().toString();";

      // The divider dragged across the detail pane's labels and fields.
      int x, y, bw, bh;
      if (box_of(page, "[data-testid=\"sidebar-divider\"]", x, y, bw, bh)) {
        drag(xd, w, x, y + bh / 3, x + 400, y + bh / 3 + 200);
        got["divider selection"] = page.script(selection);
        got["divider shot"] = testsupport::capture_screen("app-divider-drag-no-selection.png");
        release(xd);
      }

      // The report, written with a pasted picture, sent, and left while it is sent.
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      page.until(R"(return !!document.querySelector('[data-testid="report-issue-dialog"]');)", "true");
      // A press begun on the backdrop, dragged over the detail pane, ended back on it.
      if (box_of(page, "[data-testid=\"report-issue-dialog\"]", x, y, bw, bh)) {
        drag(xd, w, x + bw + 40, 80, x + bw + 40, 500);
        got["backdrop selection"] = page.script(selection);
        release(xd);
      }
      page.until(R"(return !!document.querySelector('[data-testid="report-issue-dialog"]');)", "false");
      got["backdrop selection after"] = page.script(selection);
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      page.until(R"(return !!document.querySelector('[data-testid="report-description"]');)", "true");
      page.script(R"(const t = document.querySelector('[data-testid="report-description"]');
        t.value = 'the wall went dark at nine';
        t.dispatchEvent(new Event('input', { bubbles: true }));
        const bytes = Uint8Array.from(atob(')" + std::string(kPngBase64) + R"('), (c) => c.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
        t.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        return 1;)");
      got["tiles"] = page.until(R"(return document.querySelectorAll('[data-testid="report-screenshot"]').length;)", "1");
      page.until(R"(return !document.querySelector('[data-testid="report-issue-dialog"] button.btn-primary').disabled;)", "true");
      page.script(R"(document.querySelector('[data-testid="report-issue-dialog"] button.btn-primary').click(); return 1;)");
      got["status"] = page.until(R"(return document.querySelector('[data-testid="report-status"]')?.textContent;)", R"("uploading")");
      // A second start with --pair takes the window from it.
      const std::string pair = testsupport::desktop_exe() + " --pair";
      got["second start"] = std::to_string(std::system(pair.c_str()));
      got["join"] = page.until(R"(return !!document.querySelector('[data-testid="join-site-dialog"]');)", "true");
      service.fail_report();
      got["toast"] = page.until(
          R"(return [...document.querySelectorAll('[data-testid="toast-title"]')].some((t) => t.textContent === 'could not send the report — submit issue opens with it again');)",
          "true");
      got["left shot"] = testsupport::capture_screen("app-report-held-toast.png");
      got["kept"] = eventually([&] { return slurp(document).find("the wall went dark at nine") != std::string::npos; }) ? "yes" : "no";

      // "reload window".
      page.script(R"(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;)");
      page.until(R"(return !!document.querySelector('[data-testid="join-site-dialog"]');)", "false");
      page.script("window.beforeReload = true; return 1;");
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-reload"]');)", "true");
      page.click("menu-reload");
      page.until("return !window.beforeReload && !!document.querySelector('.frame');", "true");
      page.click("app-menu-trigger");
      page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
      page.click("menu-report-issue");
      got["back"] = page.until(R"(return document.querySelector('[data-testid="report-description"]')?.value;)",
                               R"("the wall went dark at nine")");
      got["picture"] = page.until(
          R"(return !!document.querySelector('[data-testid="report-screenshot"] img')?.src.startsWith('data:image/png;base64,'))", "true");
      got["error"] = page.script(R"(return document.querySelector('[data-testid="report-error"]')?.innerText.trim();)");
      got["back shot"] = testsupport::capture_screen("app-report-held-after-reload.png");
      XCloseDisplay(xd);
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["divider selection"], R"("")");
  EXPECT_FALSE(got["divider shot"].empty());
  EXPECT_EQ(got["backdrop selection"], R"("")");
  EXPECT_EQ(got["backdrop selection after"], R"("")");
  EXPECT_EQ(got["tiles"], "1") << slurp(env.log());
  EXPECT_EQ(got["status"], R"("uploading")");
  EXPECT_EQ(got["second start"], "0");
  EXPECT_EQ(got["join"], "true");
  EXPECT_EQ(got["toast"], "true") << slurp(env.log());
  EXPECT_EQ(got["kept"], "yes") << slurp(document);
  EXPECT_EQ(got["back"], R"("the wall went dark at nine")");
  EXPECT_EQ(got["picture"], "true");
  EXPECT_EQ(got["error"], R"("could not send the report\nthe issue tracker is down")");

  // A new start, a day later as far as the files can tell: the held report's file stays, the
  // leftover beside it goes, and the report is still kept.
  std::string held_id;
  for (const auto& e : std::filesystem::directory_iterator(staging)) held_id = e.path().filename().native();
  ASSERT_FALSE(held_id.empty());
  EXPECT_NE(slurp(document).find(held_id), std::string::npos);
  const auto leftover = staging / (std::string(32, 'e') + ".png");
  testsupport::write_file(leftover, "a picture of a report never sent");
  const auto day_ago = std::filesystem::file_time_type::clock::now() - 24h;
  std::filesystem::last_write_time(leftover, day_ago);
  std::filesystem::last_write_time(staging / held_id, day_ago);
  const std::string before = slurp(document);
  {
    testsupport::DesktopProcess again({});
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(leftover); })) << slurp(env.log());
    EXPECT_TRUE(std::filesystem::exists(staging / held_id));
    EXPECT_EQ(slurp(document), before);
  }
}

}  // namespace
