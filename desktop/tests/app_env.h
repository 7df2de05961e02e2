// The surroundings of one run of the desktop application under test: a private X server,
// a private session bus, a temporary home with its XDG folders and data root, and
// recording fake tools first on the search path (the system's "open" is never reached).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
    start_tray_host();
  }
  ~AppEnv() {
    if (host_in_ >= 0) close(host_in_);
    if (host_ > 0) {
      kill(host_, SIGTERM);
      waitpid(host_, nullptr, 0);
    }
  }

  // What the notification area shows: "item <owner>" and "label <text>" lines.
  std::string tray_menu() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "tray.txt", ec);
    if (host_in_ < 0 || write(host_in_, "\n", 1) != 1) {
      std::string log = std::filesystem::exists(dir_ / "tray.txt.log", ec) ? read_file(dir_ / "tray.txt.log") : "";
      return "no tray host: " + log;
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ / "tray.txt", ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(dir_ / "tray.txt", ec) ? read_file(dir_ / "tray.txt") : "no answer";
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
  // A notification-area host on the private bus, so the tray registers as it would on a desktop.
  void start_tray_host() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(getenv("VELLMAR_SOURCE_DIR")) + "/testing/dbus/tray_watcher.py";
    std::string file = (dir_ / "tray.txt").native();
    host_ = fork();
    if (host_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open((file + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      execl("/usr/bin/python3", "python3", script.c_str(), file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    host_in_ = in[1];
    pollfd p{out[0], POLLIN, 0};
    char buf[16];
    if (poll(&p, 1, 30000) > 0) (void)!read(out[0], buf, sizeof buf);
    close(out[0]);
  }

 private:
  TempDir dir_;
  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  pid_t host_ = -1;
  int host_in_ = -1;
};

}  // namespace testsupport
