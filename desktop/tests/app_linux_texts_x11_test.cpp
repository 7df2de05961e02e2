// What a person on Linux reads in the running program: a data folder it cannot work in, said on
// the page and in every write's refusal (and once in the log by each part that lives on it),
// and the permission banners, each in words true here; pictures at the two window sizes the
// page is laid out for.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app_page.h"
#include "run/run.h"
#include "sys/tools.h"
// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::slurp;

// What the log says about the root: the messages (without their time stamps) of the lines
// that name it, each once; "said again: ..." for the first one said a second time.
std::string said_once(const std::string& log, const std::string& root) {
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find(root) == std::string::npos) continue;
    std::string message = line.substr(std::min(line.size(), line.find("] ", line.find("][vellmar_desktop][")) + 2));
    if (!seen.insert(message).second) return "said again: " + message;
  }
  return seen.empty() ? "not said" : "each once";
}

// The program in a folder of the test's, beside a streamer whose self-check finds nothing it
// can capture or control, so the streamer's banners stand; its path.
std::filesystem::path program_without_grants(AppEnv& env) {
  const auto app = env.dir() / "app";
  std::filesystem::create_directories(app);
  std::filesystem::create_hard_link(testsupport::desktop_exe(), app / "vellmar-desktop");
  std::filesystem::create_symlink(testsupport::fakes_dir() / "selfcheck-deny", app / "vellmar-kavro");
  return app / "vellmar-desktop";
}

// A page call with arguments: {"ok": ...} or {"error": ...}.
std::string call_with(testsupport::Page& page, const std::string& cmd, const std::string& args) {
  return page.script("return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: '" + cmd + "', args: " +
                     args + " }).then((ok) => ({ ok }), (error) => ({ error }));");
}

// The data root missing, or a file in its place: the notice, and every write (an attachment
// added or removed, "+") refused in its words; nothing is made where the root should be.
// The X display works, so no screen-recording banner stands, whatever the streamer says.
void data_folder_notice_at_1280(bool missing_root) {
  AppEnv env({.width = 1280, .height = 800, .window_manager = true});
  const auto root = env.dir() / (missing_root ? "no-such-root" : "root-file");
  if (!missing_root) testsupport::write_file(root, "not a folder");
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  sys::override_self_exe_for_tests(program_without_grants(env));
  testsupport::write_file(env.dir() / "shot.png", std::string("\x89PNG\r\n\x1a\nxxxx", 12));
  const std::string notice =
      "vellmar's data folder " + root.native() +
      (missing_root ? " does not exist, so nothing here can be changed" : " is not a folder") +
      " — vellmar picks it up as soon as the folder is there; to use another folder, point VELLMAR_DATA_ROOT at the "
      "vellmar service's data folder, then exit vellmar from its menu and start it again.";
  const std::string blocked = "processes can be added once vellmar can write to its data folder — see the notice above";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      testsupport::Page page{*dp};
      got["notice"] = page.until(
          "const n = document.querySelector('[data-testid=\"data-root-problem\"]'); return n ? n.innerText.trim() : '';",
          "\"" + notice + "\"");
      got["banners"] = page.until(
          "return [...document.querySelectorAll('.banners .banner')].map((b) => b.dataset.testid).join(' ');",
          "\"data-root-problem accessibility-banner clipboard-banner\"");
      got["screenshot"] = call_with(page, "stage_issue_screenshot", "{ path: '" + (env.dir() / "shot.png").native() + "' }");
      got["video"] = call_with(page, "stage_issue_video", "{ path: '" + (env.dir() / "shot.png").native() + "', room: 1000 }");
      got["discard"] = call_with(page, "discard_issue_screenshots", "{ ids: ['" + std::string(32, 'a') + ".png'] }");
      // "+" could not save a new process: it is not offered, and the list says why.
      got["add"] = page.until(
          "const b = document.querySelector('button[aria-label=\"add process\"]'); return b ? b.getAttribute('aria-disabled') : '';",
          "\"true\"");
      got["empty list"] = page.until(
          "const n = document.querySelector('[data-testid=\"process-list-empty-blocked\"]'); return n ? n.innerText : '';",
          "\"" + blocked + "\"");
      // The program keeps running a while: workers on a missing folder must not say so again and
      // again (keep-awake tries every 5 seconds).
      std::this_thread::sleep_for(6s);
      got["shot"] = testsupport::capture_screen(std::string("desktop-root-") + (missing_root ? "missing" : "a-file") + "-1280.png");
      dp->app->exit(0);
    });
  };
  std::string exe = testsupport::desktop_exe();
  char* argv[] = {exe.data(), nullptr};
  EXPECT_EQ(run::run(1, argv, hooks), 0);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(got["notice"], "\"" + notice + "\"");
  EXPECT_EQ(got["banners"], "\"data-root-problem accessibility-banner clipboard-banner\"");
  const std::string refused = "{\"error\":\"" + notice + "\"}";
  for (const char* write : {"screenshot", "video", "discard"}) EXPECT_EQ(got[write], refused) << write;
  EXPECT_EQ(got["add"], "\"true\"");
  EXPECT_EQ(got["empty list"], "\"" + blocked + "\"");
  EXPECT_NE(got["shot"], "");
  const std::string log = slurp(env.log());
  // Each part that lives on the root said it once, none again; nothing was made where the
  // folder should be.
  EXPECT_EQ(said_once(log, root.native()), "each once") << log;
  if (missing_root) {
    EXPECT_FALSE(std::filesystem::exists(root));
  } else {
    EXPECT_EQ(slurp(root), "not a folder");
  }
}

TEST(AppLinuxTexts, AMissingDataFolderIsSaidOnceOnThePage) { data_folder_notice_at_1280(true); }

// A file in the root's place at both sizes, and the missing root at the smallest window the
// page allows, each the program as a process of its own (one application per process):
// pictures to look at, and the problem said once by each part.
TEST(AppLinuxTexts, TheSameAsProcessesOfTheirOwn) {
  struct Case {
    bool missing_root;
    std::uint32_t width, height;
  } cases[] = {{false, 1280, 800}, {false, 780, 540}, {true, 780, 540}};
  for (const auto& c : cases) {
    AppEnv env({.width = c.width, .height = c.height, .window_manager = true});
    const auto root = env.dir() / (c.missing_root ? "no-such-root" : "root-file");
    if (!c.missing_root) testsupport::write_file(root, "not a folder");
    env.session().set("VELLMAR_DATA_ROOT", root.native());
    testsupport::DesktopProcess app({}, program_without_grants(env).native());
    ASSERT_TRUE(eventually([&] { return slurp(env.log()).find(root.native()) != std::string::npos; })) << slurp(env.log());
    std::this_thread::sleep_for(8s);  // the window shown and the page's first checks answered
    EXPECT_NE(testsupport::capture_screen(std::string("desktop-root-") + (c.missing_root ? "missing-" : "a-file-") +
                                          std::to_string(c.width) + ".png"),
              "");
    EXPECT_EQ(said_once(slurp(env.log()), root.native()), "each once") << slurp(env.log());
    if (c.missing_root) {
      EXPECT_FALSE(std::filesystem::exists(root));
    } else {
      EXPECT_EQ(slurp(root), "not a folder");
    }
  }
}

}  // namespace
