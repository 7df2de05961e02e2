// The shell's fatal start-up lines as the viewer relies on them: a failed facility ends
// the first start with "error while running <product>: ", a failed setup step with
// "Failed to setup app: ", each before any window. Each start runs in a child process on
// a private X server and session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/app.h"

namespace {
// Before Xlib's macros (Status) come in.
using Outcome = common::Status<std::string>;
using InitHook = std::function<Outcome(shell::App&)>;
using SetupHook = std::function<Outcome(shell::App&, const shell::Launch&)>;
Outcome fails(std::string why) { return common::err(std::move(why)); }
}  // namespace

#include "testing/x11/gui_session.h"

namespace {

struct Startup : ::testing::Test {
  vellmar::testing::x11::GuiSession session{{.width = 320, .height = 240}};
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Runs a first start with the given hooks and exits with its status.
  [[noreturn]] static void start(InitHook init, SetupHook setup) {
    shell::AppConfig c;
    c.id = "app.vellmar.kavro.startup" + std::to_string(getpid());
    c.name = "vellmar kavro";
    c.stay_without_windows = false;
    auto* app = new shell::App(std::move(c));
    app->on_init = std::move(init);
    app->on_setup = std::move(setup);
    char arg0[] = "vellmar-kavro-viewer";
    char* argv[] = {arg0, nullptr};
    std::_Exit(app->run(1, argv));
  }
};

TEST_F(Startup, FailedSetupStepEndsWithTheShellsFatalLine) {
  EXPECT_EXIT(start(nullptr, [](shell::App&, const shell::Launch&) { return fails("no window: gone"); }),
              ::testing::ExitedWithCode(1), "^Failed to setup app: no window: gone\n$");
}

TEST_F(Startup, FailedFacilityEndsBeforeTheSetupStep) {
  EXPECT_EXIT(start([](shell::App&) { return fails("could not create /x: Permission denied"); },
                    [](shell::App&, const shell::Launch&) -> Outcome {
                      std::fprintf(stderr, "setup ran\n");
                      return common::ok;
                    }),
              ::testing::ExitedWithCode(1), "^error while running vellmar kavro: could not create /x: Permission denied\n$");
}

}  // namespace
