#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "paths/paths.h"
#include "shell_open/shell_open.h"
#include "support.h"
#include "sys/tools.h"
#include "viewer_launch/viewer_launch.h"

namespace {

using namespace std::chrono_literals;
using sys::tools::Platform;
using sys::tools::Tool;
using testsupport::read_file;
using testsupport::write_file;
using testsupport::write_script;

// A recording opener named as the desktop's, exiting with the given code.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override { sys::tools::override_platform_for_tests(Platform::Linux); }
  void TearDown() override { sys::tools::override_platform_for_tests(Platform::Linux); }
  void opener(std::string_view tail) {
    write_script(dir / "xdg-open", "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n" + std::string(tail));
    sys::tools::override_for_tests(Tool::Open, (dir / "xdg-open").native());
  }
  std::string opened() {
    std::error_code ec;
    return std::filesystem::exists(dir / "opened", ec) ? read_file(dir / "opened") : "";
  }
  testsupport::TempDir dir;
};

TEST_F(Opener, TheDesktopsHandlerByItsPath) {
  // Never a name looked up on the search path.
  sys::tools::override_for_tests(Tool::Open, "/usr/bin/xdg-open");
  EXPECT_EQ(sys::tools::program_name(Tool::Open), "xdg-open");
  EXPECT_TRUE(std::filesystem::path(sys::tools::program(Tool::Open)).is_absolute());

  struct Case {
    const char* tail;
    const char* error;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "xdg-open could not open /data/logs: no application on this desktop is set to open it (exit status: 3)"},
      {"exit 4", "xdg-open could not open /data/logs: the application set to open it failed (exit status: 4)"},
      {"exit 1", "xdg-open could not open /data/logs: exit status: 1"},
      {"kill -9 $$", "xdg-open could not open /data/logs: signal: 9 (SIGKILL)"},
      // Handed to an application that stays: started is all that can be known.
      {"sleep 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    opener(c.tail);
    auto before = std::chrono::steady_clock::now();
    auto r = shell_open::launch("/data/logs");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
  EXPECT_EQ(opened(), "/data/logs\n/data/logs\n/data/logs\n/data/logs\n/data/logs\n/data/logs\n");

  sys::tools::override_for_tests(Tool::Open, (dir / "absent/xdg-open").native());
  auto missing = shell_open::launch("https://example.org/\xff");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "xdg-open could not open https://example.org/\xef\xbf\xbd: No such file or directory");
}

TEST_F(Opener, SettingsPanesSayWhatToDoWhereThereAreNone) {
  opener("exit 0");
  for (auto pane : {shell_open::Pane::Pasteboard, shell_open::Pane::Accessibility, shell_open::Pane::ScreenCapture}) {
    auto r = shell_open::open_settings(pane);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("this desktop has no ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("start vellmar inside your desktop session"), std::string::npos) << r.error();
  }
  EXPECT_EQ(opened(), "");
  // Where the system has the panes, their links go to the opener.
  sys::tools::override_platform_for_tests(Platform::Macos);
  EXPECT_TRUE(shell_open::open_settings(shell_open::Pane::Accessibility).ok());
  EXPECT_EQ(opened(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n");
}

// The viewer beside a stand-in for this application's executable.
class ViewerLaunch : public Opener {
 protected:
  void SetUp() override {
    Opener::SetUp();
    std::filesystem::create_directories(dir / "app");
    sys::override_self_exe_for_tests(dir / "app/vellmar-desktop");
    setenv("VELLMAR_DATA_ROOT", (dir / "root").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELLMAR_DATA_ROOT");
    Opener::TearDown();
  }
  void viewer(std::string_view tail) {
    write_script(dir / "app/vellmar-kavro-viewer",
                 "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/../viewer-args\"\n" + std::string(tail));
  }
  std::string viewer_args() {
    std::error_code ec;
    return std::filesystem::exists(dir / "viewer-args", ec) ? read_file(dir / "viewer-args") : "";
  }
};

TEST_F(ViewerLaunch, StartsTheViewerWithTheAddress) {
  opener("exit 0");
  EXPECT_FALSE(viewer_launch::viewer_installed());
  auto none = viewer_launch::open_picker();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "vellmar kavro is not installed");

  // A viewer that runs on, and one that hands the address to a running instance and ends.
  for (const char* tail : {"sleep 3", "exit 0"}) {
    viewer(tail);
    EXPECT_TRUE(viewer_launch::viewer_installed());
    auto r = viewer_launch::open_picker();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(viewer_args(), "https://kavro.vellmar.app/kavro\nhttps://kavro.vellmar.app/kavro\n");
  EXPECT_EQ(opened(), "");

  struct Case {
    const char* tail;
    const char* error;
  } failures[] = {
      {"exit 1", "could not start vellmar kavro: exit status: 1"},
      {"kill -9 $$", "could not start vellmar kavro: signal: 9 (SIGKILL)"},
  };
  for (const auto& c : failures) {
    viewer(c.tail);
    auto r = viewer_launch::open_picker();
    ASSERT_FALSE(r.ok()) << c.tail;
    EXPECT_EQ(r.error(), c.error);
  }
  ASSERT_EQ(::chmod((dir / "app/vellmar-kavro-viewer").c_str(), 0644), 0);
  auto not_executable = viewer_launch::open_picker();
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), "could not start vellmar kavro: Permission denied");
}

TEST_F(ViewerLaunch, ANewInstanceThroughTheOpenerWhereTheSystemHasOne) {
  sys::tools::override_platform_for_tests(Platform::Macos);
  viewer("exit 0");
  opener("exit 0");
  ASSERT_TRUE(viewer_launch::open_picker().ok());
  EXPECT_EQ(opened(), "-n\n-a\n" + (dir / "app/vellmar-kavro-viewer").native() + "\n--args\nhttps://kavro.vellmar.app/kavro\n");
  EXPECT_EQ(viewer_args(), "");
  // "open" refusing the request is the command's error, not a silent success.
  opener("exit 1");
  auto r = viewer_launch::open_picker();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not start vellmar kavro: exit status: 1");
}

TEST(ViewerHost, OnlyTheTwoHostsTheViewerAccepts) {
  struct Case {
    const char* config;  // none: the read failed
    const char* host;
  } cases[] = {
      {nullptr, "kavro.vellmar.app"},
      {R"({"firebase":{"api_base":"https://kavro.dev.vellmar.app/api"},"environment":"production"})", "kavro.dev.vellmar.app"},
      {R"({"firebase":{"api_base":"https://elsewhere.example/api"},"environment":"development"})", "kavro.dev.vellmar.app"},
      {R"({"firebase":{"api_base":"https://elsewhere.example/api"}})", "kavro.vellmar.app"},
      {R"({"environment":"Development"})", "kavro.vellmar.app"},
  };
  for (const auto& c : cases) {
    std::optional<common::json::Value> config;
    if (c.config) config = *common::json::parse(c.config);
    EXPECT_EQ(viewer_launch::choose_host(config), c.host) << (c.config ? c.config : "no config");
  }
}

}  // namespace
