// The surroundings of one run of the desktop application under test: a private X server,
// a private session bus, a temporary home with its XDG folders and data root, and
// recording fake tools first on the search path (the system's "open" is never reached).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support.h"
#include "testing/dbus/session_bus.h"
#include "testing/x11/xvfb.h"

namespace testsupport {

class AppEnv {
 public:
  AppEnv() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    for (const char* d : {"home", "data", "config", "cache", "runtime", "root", "bin"})
      std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("VELLMAR_DATA_ROOT", (dir_ / "root").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("VELLMAR_FAKE_LOG", (dir_ / "tools.log").c_str(), 1);
    // Each tool records its name and arguments, one line per run.
    for (const char* tool : {"open", "launchctl", "scutil", "defaults"})
      write_script(dir_ / "bin" / tool, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"$VELLMAR_FAKE_LOG\"\n" +
                                            (std::string(tool) == "scutil" ? "echo fakehost\n" : "") + "exit 0\n");
    std::string path = (dir_ / "bin").native() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }

  const TempDir& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path layout() const { return dir_ / "data" / "com.vellmar.desktop" / "layout.json"; }
  std::filesystem::path log() const { return dir_ / "data" / "com.vellmar.desktop" / "logs" / "vellmar-desktop.log"; }
  std::string tools_log() const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / "tools.log", ec) ? read_file(dir_ / "tools.log") : std::string();
  }
  vellmar::testing::x11::Xvfb& x() { return x_; }

 private:
  TempDir dir_;
  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
};

}  // namespace testsupport
