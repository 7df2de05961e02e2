// The real window at its smallest size. A dialog's body that opened empty takes no room, by
// the dialog's own decision, and what comes into it later is drawn, with a size, in the
// program's own engine: the leave dialog opens with nothing in its body; its refusal, its
// status while it works and its failure come later. And the bar that says the page came back
// takes little of the window. Pictures of each go under <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "agent_cli/agent_cli.h"
#include "common/json.h"
#include "run/run.h"
#include "support.h"
#include "sys/tools.h"
#include "testing/child/descendants.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

// The leave dialog opens with nothing in its body, which the dialog hides: what comes there
// while it is open (a refusal, the status of the leave under way, the service's failure) makes
// the dialog show its body, and stands in the window with a size, not at 0 x 0 above a blank
// band. Each is looked at as the engine lays it out, and pictured. The service's answers are
// taken from the account running the test, so that no superuser is needed.
TEST(AppSmallWindow, WhatComesIntoAnEmptyBodyIsDrawnAndThePageReturnBarIsSmall) {
  AppEnv env({1400, 900, false});
  testsupport::write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  const auto root = env.root();
  std::filesystem::create_directories(root / "config");
  testsupport::write_file(root / "config" / "config.json", R"({"firebase":{"enabled":true,"site_id":"s1"},"processes":[]})");
  std::filesystem::create_directories(root / "ipc/requests");
  testsupport::write_file(root / "ipc/request_nonce", "n1");
  // The service says where the leave is, then holds its answer until the status was looked at.
  std::atomic<bool> answer{false};
  testsupport::FakeService fake(root / "ipc/requests", [&](const std::filesystem::path& path, const common::json::Value&) {
    testsupport::append(path, "{\"event\":\"status\",\"value\":\"taking this machine off the dashboard\"}\n");
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!answer && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    testsupport::append(path, "{\"event\":\"error\",\"value\":\"the dashboard refused the leave (503)\"}\n");
  });
  std::map<std::string, std::string> got;
  int bar = -1;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    d.runs->state->make_seam = [root] {
      seam::Seam s;
      s.root = root;
      s.service_uid = ::geteuid();
      return s;
    };
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until("return location.protocol + document.readyState;", R"("vellmar:complete")");
      page.size_window(780, 540);
      got["size"] = page.until("return innerWidth + 'x' + innerHeight;", R"("780x540")");
      page.script(R"(document.querySelector('[data-testid="app-menu-trigger"]').click(); return 1;)");
      got["dialog"] = page.until(R"(const m = document.querySelector('[data-testid="menu-leave-site"]'); if (m) m.click();
                                   return !!document.querySelector('[data-testid="leave-site-dialog"]');)", "true");
      // Nothing in its body yet: the dialog hides it.
      const std::string body_shown =
          R"(return !document.querySelector('[data-testid="leave-site-dialog"] .dialog-body')?.hidden;)";
      got["empty body"] = page.until(body_shown, "false");
      // Its size as laid out, and its words as the window would show them.
      // Given 20 s to come: one that came at 0 x 0 answers its size.
      auto drawn = [&](const std::string& id) {
        const std::string look = R"(const e = document.querySelector('[data-testid=")" + id + R"("]'); if (!e) return 'absent';
          const r = e.getBoundingClientRect(); return r.width > 20 && r.height > 10 && e.innerText.trim().length > 0 ? 'drawn' : `${r.width}x${r.height}`;)";
        std::string said;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((said = page.script(look)) != R"("drawn")" && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        return said;
      };
      // The service's request folder cannot be written: the leave is refused while the dialog is open.
      std::filesystem::rename(root / "ipc/requests", root / "ipc/requests.away");
      testsupport::write_file(root / "ipc/requests", "not a folder");
      got["refused"] = drawn("leave-refused");
      got["body with the refusal"] = page.until(body_shown, "true");
      got["shot refused"] = testsupport::capture_screen("front-dialog-paint-leave-refused.png");
      std::filesystem::remove(root / "ipc/requests");
      std::filesystem::rename(root / "ipc/requests.away", root / "ipc/requests");
      got["refusal gone"] = page.until(R"(return !document.querySelector('[data-testid="leave-refused"]');)", "true");
      page.script(R"([...document.querySelectorAll('[data-testid="leave-site-dialog"] button')].find((b) => b.textContent === 'leave site').click(); return 1;)");
      got["status"] = drawn("leave-status");
      got["status words"] = page.until(R"(return document.querySelector('[data-testid="leave-status"]')?.innerText.includes('taking this machine off the dashboard') ?? false;)", "true");
      got["shot status"] = testsupport::capture_screen("front-dialog-paint-leave-status.png");
      answer = true;
      got["failure"] = drawn("leave-error");
      got["failure words"] = page.until(R"(return document.querySelector('[data-testid="leave-error"]')?.innerText.includes('the dashboard refused the leave (503)') ?? false;)", "true");
      got["shot failure"] = testsupport::capture_screen("front-dialog-paint-leave-failure.png");
      // The page's web process killed: the page comes back with the bar that says so under it,
      // which leaves the page nearly all of the window.
      page.script("window.before = true; return 1;");
      for (pid_t p : vellmar::testing::child::descendants(getpid(), "WebKitWebProcess")) kill(p, SIGKILL);
      got["back"] = page.until("return !window.before && document.readyState === 'complete';", "true");
      got["page height"] = page.until("return innerHeight < 540 ? 'with the bar' : innerHeight;", R"("with the bar")");
      std::this_thread::sleep_for(500ms);  // painted, not only laid out
      try {
        bar = 540 - std::stoi(page.script("return innerHeight;"));
      } catch (const std::exception&) {
      }
      got["shot bar"] = testsupport::capture_screen("app-page-return-bar-780x540.png");
      dp->app->exit(0);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  answer = true;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["size"], R"("780x540")");
  EXPECT_EQ(got["dialog"], "true");
  EXPECT_EQ(got["empty body"], "false");
  EXPECT_EQ(got["refused"], R"("drawn")");
  EXPECT_EQ(got["body with the refusal"], "true");
  EXPECT_EQ(got["refusal gone"], "true");
  EXPECT_EQ(got["status"], R"("drawn")");
  EXPECT_EQ(got["status words"], "true");
  EXPECT_EQ(got["failure"], R"("drawn")");
  EXPECT_EQ(got["failure words"], "true");
  EXPECT_FALSE(got["shot refused"].empty());
  EXPECT_FALSE(got["shot status"].empty());
  EXPECT_FALSE(got["shot failure"].empty());
  EXPECT_EQ(got["back"], "true");
  EXPECT_EQ(got["page height"], R"("with the bar")");
  EXPECT_GT(bar, 0);
  // A tenth of the window at most.
  EXPECT_LE(bar * 10, 540) << "the bar takes " << bar << " px of a window 540 px high";
  EXPECT_FALSE(got["shot bar"].empty());
}

}  // namespace
