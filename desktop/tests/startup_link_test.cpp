// Starting at login: the XDG autostart entry on Linux, read back for the check mark, and the
// launchd item that stays behind the same calls for the other platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "startup_link/startup_link.h"
#include "support.h"
#include "sys/tools.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// Sets or clears an environment variable for the test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StartupLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
    sys::override_self_exe_for_tests("/opt/vellmar/bin/vellmar-desktop");
  }
  void TearDown() override { sys::tools::override_platform_for_tests(sys::tools::Platform::Linux); }
  testsupport::TempDir dir;
  EnvVar home{"HOME", (dir / "home").native()};
  EnvVar config{"XDG_CONFIG_HOME", (dir / "config").native()};
};

TEST_F(StartupLink, EnablingWritesTheAutostartEntryThatTheCheckMarkReadsBack) {
  const auto entry = dir / "config/autostart/com.vellmar.desktop.desktop";
  EXPECT_FALSE(startup_link::is_enabled());
  auto r = startup_link::enable();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, entry);
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=vellmar\n"
                              "Exec=\"/opt/vellmar/bin/vellmar-desktop\" --tray\nTerminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(startup_link::is_enabled());
  // Switched off in the desktop's own settings: the mark follows the entry, not the file.
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=x --tray\nHidden=true\n");
  EXPECT_FALSE(startup_link::is_enabled());
  write_file(entry, "[Desktop Entry]\nExec=x --tray\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(startup_link::is_enabled());
  // A key of another group says nothing about the entry.
  write_file(entry, "[Desktop Entry]\nExec=x --tray\n[Desktop Action y]\nHidden=true\n");
  EXPECT_TRUE(startup_link::is_enabled());
  // Removing twice: both succeed.
  EXPECT_TRUE(startup_link::disable());
  EXPECT_TRUE(startup_link::disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(startup_link::is_enabled());
}

TEST_F(StartupLink, TheEntryKeepsAnAwkwardPathOneArgument) {
  sys::override_self_exe_for_tests("/opt/a b/\"q\" $x `y` 50%\\z/vellmar-desktop");
  ASSERT_TRUE(startup_link::enable());
  std::string text = read_file(dir / "config/autostart/com.vellmar.desktop.desktop");
  // Exec quoting (backslash before " ` $ \, %% for %), then the string escape doubles each backslash.
  EXPECT_NE(text.find("Exec=\"/opt/a b/\\\\\"q\\\\\" \\\\$x \\\\`y\\\\` 50%%\\\\\\\\z/vellmar-desktop\" --tray\n"),
            std::string::npos)
      << text;
}

TEST_F(StartupLink, TheAutostartFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> config, home;
    std::string path;  // empty: the error
  } cases[] = {
      {"/x/conf", "/h", "/x/conf/autostart/com.vellmar.desktop.desktop"},
      {std::nullopt, "/h", "/h/.config/autostart/com.vellmar.desktop.desktop"},
      {"", "/h", "/h/.config/autostart/com.vellmar.desktop.desktop"},
      {"relative/conf", "/h", "/h/.config/autostart/com.vellmar.desktop.desktop"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvVar h("HOME", c.home), x("XDG_CONFIG_HOME", c.config);
    auto p = startup_link::link_path();
    if (c.path.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), "neither XDG_CONFIG_HOME nor HOME is set, so there is no autostart folder to use");
      EXPECT_FALSE(startup_link::is_enabled());
      EXPECT_FALSE(startup_link::enable());
    } else {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->native(), c.path);
    }
  }
}

// A failure is said in this program's words, naming what stands in the way; the system's
// numbered error would say nothing to the person who reads it under the menu's toast.
TEST_F(StartupLink, FailuresSayWhatStandsInTheWay) {
  const auto config_dir = dir / "config";
  const auto entry = config_dir / "autostart/com.vellmar.desktop.desktop";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool enabling;
    std::string error;
  } cases[] = {
      {"a file where the configuration folder belongs", [&] { write_file(config_dir, "x"); }, true,
       "could not create " + (config_dir / "autostart").native() + ": " + config_dir.native() +
           " is a file, where a folder is needed"},
      {"a file where the autostart folder belongs", [&] {
         std::filesystem::create_directories(config_dir);
         write_file(config_dir / "autostart", "x");
       }, true,
       "could not create " + (config_dir / "autostart").native() + ": " + (config_dir / "autostart").native() +
           " is a file, where a folder is needed"},
      {"a folder where the entry belongs, switching on", [&] { std::filesystem::create_directories(entry / "x"); }, true,
       "could not write " + entry.native() + ": " + entry.native() + " is a folder, where the entry file belongs"},
      {"a folder where the entry belongs, switching off", [&] { std::filesystem::create_directories(entry / "x"); },
       false, "could not remove " + entry.native() + ": " + entry.native() + " is a folder, where the entry file belongs"},
      {"a file above the entry, switching off", [&] { write_file(config_dir, "x"); }, false,
       "could not remove " + entry.native() + ": " + config_dir.native() + " is a file, where a folder is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(config_dir);
    c.arrange();
    std::string error;
    if (c.enabling) {
      auto r = startup_link::enable();
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      auto r = startup_link::disable();
      ASSERT_FALSE(r);
      error = r.error();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find("os error"), std::string::npos);
  }
  std::filesystem::remove_all(config_dir);
}

TEST_F(StartupLink, TheLaunchdItemStaysBehindTheSameCalls) {
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  startup_link::override_system_dir_for_tests(dir / "no-system-items");
  auto r = startup_link::enable();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir / "home/Library/LaunchAgents/com.vellmar.desktop.plist");
  EXPECT_TRUE(read_file(*r).starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
  EXPECT_TRUE(startup_link::is_enabled());
  EXPECT_FALSE(std::filesystem::exists(dir / "config/autostart"));
  EXPECT_TRUE(startup_link::disable());
  EXPECT_FALSE(startup_link::is_enabled());
}

}  // namespace
