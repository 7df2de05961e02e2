// Kill in the real window where tmp/ lets only a file's owner replace it (sticky, as /tmp is)
// and app_states.json is another account's: the mark cannot replace the document, so the kill
// is not offered and says why. Where the folder of app_states.json (tmp/) refuses this
// account's writes while the data folder takes them: the kill is not offered and says why; offered
// while the folder took writes and clicked after it closed, nothing is done and the process
// runs on, its record as it was; once the folder takes the mark, the process is killed and
// marked. The program runs without the superuser's ways past folders' modes and files' owners,
// as an ordinary user would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "app_page.h"
#include "support.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

// The page's kill button: "true" when offered, "false" when not.
const char* kKillOffered =
    R"(return [...document.querySelectorAll('button')].find((b) => b.textContent.includes('kill process'))?.disabled === false;)";
const std::string kToasts =
    R"([...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.dataset.kind + ': ' + t.textContent).join(' | '))";

// Waits in the page until the expression answers something (for up to a minute); answers it.
std::string wait_for(Page& page, const std::string& expression) {
  return page.script("for (let i = 0; i < 600; i++) { const v = " + expression +
                     "; if (v) return v; await new Promise((r) => setTimeout(r, 100)); } return null;");
}

std::string kill_and_confirm(Page& page) {
  return page.script(R"(
    [...document.querySelectorAll('button')].find((b) => b.textContent.includes('kill process')).click();
    for (let i = 0; i < 600 && !document.querySelector('[data-testid="confirm-dialog"]'); i++) await new Promise((r) => setTimeout(r, 100));
    const confirm = [...document.querySelectorAll('[data-testid="confirm-dialog"] button')].find((b) => b.textContent.trim() === 'kill');
    if (!confirm) return 'no confirmation';
    confirm.click();
    return 'confirmed';)");
}

TEST(AppKillMark, AKillIsDoneOnlyWhereItCanBeMarked) {
  ASSERT_TRUE(testsupport::give_up_folder_override());
  ASSERT_TRUE(testsupport::give_up_owner_override());
  AppEnv env({.width = 1280, .height = 800, .window_manager = true}, false);
  const auto root = env.root();
  testsupport::Child victim(std::vector<std::string>{"/usr/bin/sleep", "600"});
  const std::string pid = std::to_string(victim.pid());
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  testsupport::write_file(root / "config" / "config.json",
                          R"({"processes":[{"id":"v","name":"victim","exe_path":"/usr/bin/sleep","launch_mode":"off"}]})");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string running =
      R"({")" + pid + R"(":{"id":"v","status":"RUNNING","timestamp":)" + std::to_string(now.count() - 60) + "}}";
  testsupport::write_file(root / "tmp" / "app_states.json", running);
  testsupport::write_file(root / "tmp" / "json.lock", "");
  auto tmp_mode = [&](mode_t mode) { ASSERT_EQ(::chmod((root / "tmp").c_str(), mode), 0); };
  auto owner = [&](const std::filesystem::path& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, uid), 0); };
  // (Modes first: once another account's, this account may not change them.)
  tmp_mode(01777);
  owner(root / "tmp", testsupport::kNobody);
  owner(root / "tmp" / "app_states.json", testsupport::kNobody);
  const char* kUnmarked = R"(document.querySelector('[data-testid="process-actions-unmarked"]')?.textContent)";

  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      page.until(R"(return !!document.querySelector('[data-process-id="v"]');)", "true");
      page.script(R"(document.querySelector('[data-process-id="v"]').click(); return 1;)");
      page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", R"("running")");
      auto menu = [&] {
        page.script(R"(document.querySelector('[data-process-id="v"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 60, clientY: 110 })); return 1;)");
      };
      auto escape = [&] {
        page.script(R"(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;)");
      };
      // The folder takes new files, but the mark cannot replace another account's document in
      // it: not offered, and the list's menu says why.
      got["sticky"] = page.script(kKillOffered);
      menu();
      // (Each wait is for what a sound page shows: one that failed a step before is not waited on.)
      if (got["sticky"] == "false") got["sticky why"] = wait_for(page, kUnmarked);
      got["sticky shot"] = testsupport::capture_screen("app-kill-sticky.png");
      escape();

      // The document this account's again, the folder closed to its writes: asked again when the
      // window gets the focus. Not offered, and the list's menu says why.
      owner(root / "tmp" / "app_states.json", 0);
      owner(root / "tmp", 0);
      tmp_mode(0555);
      page.script("window.dispatchEvent(new Event('focus')); return 1;");
      got["closed"] = page.script(kKillOffered);
      menu();
      if (got["closed"] == "false")
        got["why"] = wait_for(page, std::string(kUnmarked) + "?.includes('permission denied') && " + kUnmarked);
      got["shot"] = testsupport::capture_screen("app-kill-unmarkable.png");
      escape();

      // Open again, said by a change of the document: offered.
      tmp_mode(0755);
      testsupport::write_file(root / "tmp" / "app_states.json", running);
      got["open"] = page.until(kKillOffered, "true");
      // Closed again without a word, then clicked: refused before anything is done.
      tmp_mode(0555);
      got["refused"] = kill_and_confirm(page);
      got["refused toasts"] = wait_for(page, "(" + kToasts + ").includes('could not kill') && " + kToasts);
      got["after refused"] = testsupport::read_file(root / "tmp" / "app_states.json");
      got["alive after refused"] = victim.exited() ? "no" : "yes";
      // Open again, with no change of the document: the window asks again when it gets the
      // focus. Killed and marked.
      tmp_mode(0755);
      page.script("window.dispatchEvent(new Event('focus')); return 1;");
      got["open again"] = page.until(kKillOffered, "true");
      if (victim.exited()) {
        dp->app->exit(0);
        return;
      }
      got["killed"] = kill_and_confirm(page);
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!victim.exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
      got["killed toasts"] = wait_for(page, "(" + kToasts + ").includes('victim was killed') && " + kToasts);
      dp->app->exit(0);
    });
  };
  int code = testsupport::run_in_process(hooks, driver);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["sticky"], "false");
  EXPECT_NE(got["sticky why"].find("vellmar cannot save app_states.json, where the stop is marked as wanted for the "
                                    "service: app_states.json belongs to the account nobody, and the folder " +
                                    (root / "tmp").native() + " that holds it lets only a file's owner replace the file "
                                    "(it is sticky, as /tmp is)"),
            std::string::npos)
      << got["sticky why"];
  EXPECT_FALSE(got["sticky shot"].empty());
  EXPECT_EQ(got["closed"], "false");
  EXPECT_NE(got["why"].find("vellmar cannot save app_states.json, where the stop is marked as wanted for the service: "
                            "permission denied: your user may not write to it or to the folder " +
                            (root / "tmp").native() + " that holds it"),
            std::string::npos)
      << got["why"];
  EXPECT_FALSE(got["shot"].empty());
  EXPECT_EQ(got["open"], "true");
  EXPECT_EQ(got["refused"], "\"confirmed\"");
  EXPECT_NE(got["refused toasts"].find("could not kill victim"), std::string::npos) << got["refused toasts"];
  EXPECT_NE(got["refused toasts"].find("nothing was done"), std::string::npos) << got["refused toasts"];
  EXPECT_EQ(got["alive after refused"], "yes");
  EXPECT_EQ(got["after refused"], running);
  EXPECT_EQ(got["open again"], "true");
  EXPECT_EQ(got["killed"], "\"confirmed\"");
  EXPECT_NE(got["killed toasts"].find("success: victim was killed"), std::string::npos) << got["killed toasts"];
  EXPECT_TRUE(victim.exited());
  const std::string states = testsupport::read_file(root / "tmp" / "app_states.json");
  EXPECT_NE(states.find("\"KILLED\""), std::string::npos) << states;
}

}  // namespace
