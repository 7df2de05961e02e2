// What a person on Linux reads in the running program: a data folder it cannot work in, said
// once on the page, and the permission banners, each in words true here; pictures at the two
// window sizes the page is laid out for.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

// Lines of the program's log that contain the text.
int count_in_log(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The program in a folder of the test's, beside a streamer whose self-check finds nothing it
// can capture or control, so every banner stands; its path.
std::filesystem::path program_without_grants(AppEnv& env) {
  const auto app = env.dir() / "app";
  std::filesystem::create_directories(app);
  std::filesystem::create_hard_link(testsupport::desktop_exe(), app / "vellmar-desktop");
  std::filesystem::create_symlink(testsupport::fakes_dir() / "selfcheck-deny", app / "vellmar-kavro");
  return app / "vellmar-desktop";
}

TEST(AppLinuxTexts, AMissingDataFolderIsSaidOnceOnThePage) {
  AppEnv env({.width = 1280, .height = 800, .window_manager = true});
  const auto missing = env.dir() / "no-such-root";
  env.session().set("VELLMAR_DATA_ROOT", missing.native());
  sys::override_self_exe_for_tests(program_without_grants(env));
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      testsupport::Page page{*dp};
      got["notice"] = page.until(
          "const n = document.querySelector('[data-testid=\"data-root-problem\"]'); return n ? n.innerText.trim() : '';",
          "\"vellmar's data folder " + missing.native() +
              " does not exist, so nothing here can be changed — point VELLMAR_DATA_ROOT at the vellmar service's "
              "data folder, then reopen vellmar.\"");
      got["banners"] = page.until("return document.querySelectorAll('.banners .banner').length;", "4");
      // "+" cannot save the new process: the toast says why in the same words.
      page.script("document.querySelector('button[aria-label=\"add process\"]').click(); return 1;");
      got["toast"] = page.until(
          "const t = document.querySelector('[data-testid=\"toast-description\"]'); return t ? t.innerText.slice(0, 21) : '';",
          "\"vellmar's data folder\"");
      // The program keeps running a while: workers on a missing folder would fail again and again.
      std::this_thread::sleep_for(3s);
      got["shot"] = testsupport::capture_screen("desktop-linux-texts-1280.png");
      dp->app->exit(0);
    });
  };
  std::string exe = testsupport::desktop_exe();
  char* argv[] = {exe.data(), nullptr};
  EXPECT_EQ(run::run(1, argv, hooks), 0);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(got["notice"].substr(0, 23), "\"vellmar's data folder ") << got["notice"];
  EXPECT_EQ(got["banners"], "4");
  EXPECT_EQ(got["toast"], "\"vellmar's data folder\"");
  EXPECT_NE(got["shot"], "");
  const std::string log = slurp(env.log());
  // Said once; nothing was made where the folder should be.
  EXPECT_EQ(count_in_log(log, missing.native()), 1) << log;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The smallest window the page allows, as a process of its own: a picture to look at.
TEST(AppLinuxTexts, TheSameAtTheSmallestWindow) {
  AppEnv env({.width = 780, .height = 540, .window_manager = true});
  const auto missing = env.dir() / "no-such-root";
  env.session().set("VELLMAR_DATA_ROOT", missing.native());
  testsupport::DesktopProcess app({}, program_without_grants(env).native());
  ASSERT_TRUE(eventually([&] { return slurp(env.log()).find(missing.native()) != std::string::npos; })) << slurp(env.log());
  std::this_thread::sleep_for(8s);  // the window shown and the page's first checks answered
  EXPECT_NE(testsupport::capture_screen("desktop-linux-texts-780.png"), "");
  EXPECT_EQ(count_in_log(slurp(env.log()), missing.native()), 1) << slurp(env.log());
}

}  // namespace
